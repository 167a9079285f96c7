#pragma once
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraInference {

// The error of the prompt-feature image head's files, plan and serving: `reason` is the whole
// sentence, with no code and no nested error.
class GlintraImageHeadError : public LumoraCore::Error {
 public:
  explicit GlintraImageHeadError(std::string reason) : LumoraCore::Error(std::move(reason)) {}
  const std::string& reason() const { return message(); }
  bool operator==(const GlintraImageHeadError& other) const { return reason() == other.reason(); }
};

}  // namespace LumoraInference
