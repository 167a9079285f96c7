#pragma once
// Header-only on purpose: light enough for every error header of the system to include.
#include "Platform/Foundation/Error.h"

namespace LumoraCore {

// Base of every error the system throws (defined in the bottom layer; this is its usual name).
using Error = Platform::Error;

// Thrown by blocking work that noticed its stop token or cancellation predicate.
class CancellationError : public Error {
 public:
  CancellationError() : Error("CancellationError()") {}
  bool operator==(const CancellationError&) const { return true; }
};

}  // namespace LumoraCore
