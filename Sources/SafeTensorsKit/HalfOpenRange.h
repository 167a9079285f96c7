#pragma once
#include <string>

namespace SafeTensorsKit {

// lowerBound ..< upperBound. Ranges read from files are checked before they are trusted, so
// a value of this type may hold lowerBound > upperBound until then.
template <class T>
struct HalfOpenRange {
  T lowerBound{};
  T upperBound{};

  bool operator==(const HalfOpenRange&) const = default;
  // "lower..<upper", as error texts print a range.
  std::string description() const { return std::to_string(lowerBound) + "..<" + std::to_string(upperBound); }
};

}  // namespace SafeTensorsKit
