#pragma once
// The one error value of the in-process FLUX engine: its reason is a complete sentence, and
// what() is that sentence.
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraInference {

class FluxKlein4BWeightError : public LumoraCore::Error {
 public:
  explicit FluxKlein4BWeightError(std::string reason) : LumoraCore::Error(std::move(reason)) {}
  const std::string& reason() const noexcept { return message(); }
  bool operator==(const FluxKlein4BWeightError& other) const { return reason() == other.reason(); }
};

}  // namespace LumoraInference
