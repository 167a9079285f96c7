#pragma once
#include <cstdint>

namespace LumoraCore {

// The integers from `lowerBound` to `upperBound`, both included.
struct LumoraClosedRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  constexpr bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
  bool operator==(const LumoraClosedRange&) const = default;
};

}  // namespace LumoraCore
