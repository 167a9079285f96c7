#pragma once
// The error of the application's services: each case carries or renders one complete sentence.
#include <string>
#include <string_view>

#include "LumoraCore/Error.h"

namespace Lumora {

class MacStudioError : public LumoraCore::Error {
 public:
  enum class Kind { engineFailure, upscaleUnavailable, upscaleOutputUndecodable };

  static constexpr std::string_view upscaleUnavailableSentence = "Upscale needs its model from the Standard pack.";
  static constexpr std::string_view upscaleOutputUndecodableSentence = "Upscale could not read the saved picture.";

  // A lane's failure in its own sentence, shown unchanged ("A generation is already active").
  static MacStudioError engineFailure(std::string sentence) {
    return MacStudioError(Kind::engineFailure, std::move(sentence));
  }

  static MacStudioError upscaleUnavailable() {
    return MacStudioError(Kind::upscaleUnavailable, std::string(upscaleUnavailableSentence));
  }
  static MacStudioError upscaleOutputUndecodable() {
    return MacStudioError(Kind::upscaleOutputUndecodable, std::string(upscaleOutputUndecodableSentence));
  }

  Kind kind() const { return kind_; }
  bool operator==(const MacStudioError& other) const { return kind_ == other.kind_ && message() == other.message(); }

 private:
  MacStudioError(Kind kind, std::string sentence) : Error(std::move(sentence)), kind_(kind) {}
  Kind kind_;
};

}  // namespace Lumora
