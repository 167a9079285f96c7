#pragma once
#include <string>

#include "LumoraCore/Error.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraCore {

// An error that is only a case of a payload-free enumeration: equality and hashing by case,
// and `what()` is the bare case name (these errors have no sentence of their own).
template <Platform::Json::RawEnum K>
class CaseError : public Error {
 public:
  using Kind = K;
  explicit CaseError(K kind) : Error(std::string(Platform::Json::rawValue(kind))), kind_(kind) {}
  K kind() const { return kind_; }
  bool operator==(const CaseError& other) const { return kind_ == other.kind_; }

 private:
  K kind_;
};

}  // namespace LumoraCore
