#pragma once
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraMetal {

// The image head model's error: `reason` is the whole sentence.
class LumoraGlintraImageHeadError : public LumoraCore::Error {
 public:
  explicit LumoraGlintraImageHeadError(std::string reason) : LumoraCore::Error(std::move(reason)) {}
  const std::string& reason() const { return message(); }
  bool operator==(const LumoraGlintraImageHeadError& other) const { return reason() == other.reason(); }
};

}  // namespace LumoraMetal
