#pragma once
// Failures of the edit helper's serving protocol, as the studio shows them.
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

class CastoraServeError : public LumoraCore::Error {
 public:
  enum class Kind { protocolViolation };

  // "Fast image engine broke its contract: " + message.
  static CastoraServeError protocolViolation(std::string message) {
    return CastoraServeError(Kind::protocolViolation, "Fast image engine broke its contract: " + message, message);
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool operator==(const CastoraServeError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

 private:
  CastoraServeError(Kind kind, std::string sentence, std::string detail)
      : Error(std::move(sentence)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace Lumora
