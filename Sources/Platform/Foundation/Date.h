#pragma once
#include <compare>

namespace Platform {

// A point in time as seconds (with fraction) since 2001-01-01 00:00:00 UTC, the form in
// which every stored date is written.
struct Date {
  double timeIntervalSinceReferenceDate = 0;

  // Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double unixEpochOffset = 978307200.0;

  static Date now();
  static Date fromUnixTime(double secondsSince1970) {
    return Date{secondsSince1970 - unixEpochOffset};
  }
  double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + unixEpochOffset; }

  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

}  // namespace Platform
