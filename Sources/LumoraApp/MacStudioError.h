#pragma once
// The error of the application's services: each case carries or renders one complete sentence.
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

class MacStudioError : public LumoraCore::Error {
 public:
  enum class Kind { engineFailure };

  // A lane's failure in its own sentence, shown unchanged ("A generation is already active").
  static MacStudioError engineFailure(std::string sentence) {
    return MacStudioError(Kind::engineFailure, std::move(sentence));
  }

  Kind kind() const { return kind_; }
  bool operator==(const MacStudioError& other) const { return kind_ == other.kind_ && message() == other.message(); }

 private:
  MacStudioError(Kind kind, std::string sentence) : Error(std::move(sentence)), kind_(kind) {}
  Kind kind_;
};

}  // namespace Lumora
