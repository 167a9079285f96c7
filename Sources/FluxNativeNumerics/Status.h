#pragma once
// Module-internal: the status convention of the flat entry points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace FluxNativeNumerics {

inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t failure = -1;

// Writes `sentence` truncated to `capacity` (NUL included) and returns the failure status.
inline std::int32_t fail(const char* sentence, char* message, std::size_t capacity) {
  if (message != nullptr && capacity > 0) {
    const std::size_t length = std::min(std::strlen(sentence), capacity - 1);
    std::memcpy(message, sentence, length);
    message[length] = '\0';
  }
  return failure;
}

}  // namespace FluxNativeNumerics
