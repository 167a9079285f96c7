#pragma once
// The one half-open range type of the system (Swift's `lowerBound..<upperBound`).
#include <cstdint>
#include <string>

namespace Platform {

// The values from `lowerBound` up to, not including, `upperBound`. Ranges read from files are
// checked before they are trusted, so a value of this type may hold lowerBound > upperBound
// until then.
template <class T = std::int64_t>
struct HalfOpenRange {
  T lowerBound{};
  T upperBound{};

  constexpr bool contains(T value) const { return value >= lowerBound && value < upperBound; }
  bool operator==(const HalfOpenRange&) const = default;
  // "lower..<upper", as error texts print a range.
  std::string description() const { return std::to_string(lowerBound) + "..<" + std::to_string(upperBound); }
};

}  // namespace Platform
