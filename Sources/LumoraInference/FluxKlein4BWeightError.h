#pragma once
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraInference {

// The error of the Fast lane's file services: `reason` is the whole sentence.
class FluxKlein4BWeightError : public LumoraCore::Error {
 public:
  explicit FluxKlein4BWeightError(std::string reason) : LumoraCore::Error(std::move(reason)) {}
  const std::string& reason() const { return message(); }
  bool operator==(const FluxKlein4BWeightError& other) const { return reason() == other.reason(); }
};

}  // namespace LumoraInference
