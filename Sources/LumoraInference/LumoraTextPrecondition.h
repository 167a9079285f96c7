#pragma once
// Programming errors of the text encoder's callers (an invalid profile, sizes beyond 32 bits,
// invalid sampling settings) stop the program: they are never reported as errors a user sees.
#include <cstdint>
#include <limits>

namespace LumoraInference {

// Writes "Precondition failed: <message>" to standard error and aborts when `condition` is false.
void textPrecondition(bool condition, const char* message);

// `value` as an unsigned 32-bit record field; a value outside 0...4294967295 stops the program
// (a record field is never truncated).
inline std::uint32_t recordField(std::int64_t value, const char* what) {
  textPrecondition(value >= 0 && value <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()), what);
  return static_cast<std::uint32_t>(value);
}

}  // namespace LumoraInference
