#pragma once
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraTokenizer {

// The Fast lane's tokenizer or prompt grid does not fit its text encoder. The user reads
// "FLUX tokenizer: " followed by the message.
class FluxKlein4BPromptError : public LumoraCore::Error {
 public:
  enum class Kind { incompatibleTokenizer };

  static FluxKlein4BPromptError incompatibleTokenizer(std::string message) {
    return FluxKlein4BPromptError(std::move(message));
  }

  Kind kind() const { return Kind::incompatibleTokenizer; }
  const std::string& detail() const { return detail_; }
  bool operator==(const FluxKlein4BPromptError& other) const { return detail_ == other.detail_; }

 private:
  explicit FluxKlein4BPromptError(std::string message)
      : LumoraCore::Error("FLUX tokenizer: " + message), detail_(std::move(message)) {}
  std::string detail_;
};

}  // namespace LumoraTokenizer
