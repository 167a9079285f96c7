#pragma once
// Enumerations with raw string values, without the JSON library: headers that only declare an
// enumeration's table include this one, and only the code that reads or writes documents pays
// for nlohmann/json (through Json.h, which codes every raw-value enumeration by its table).
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Platform::Json {

// Declare the table next to the enumeration (at namespace scope, so lookup finds it):
//   LUMORA_RAW_ENUM(AspectRatio, {AspectRatio::square, "square"}, ...)
// The table order is the order of `allCases`.

template <class E>
struct RawCase {
  E value;
  std::string_view raw;
};

#define LUMORA_RAW_ENUM(E, ...)                                           \
  inline constexpr auto rawValueTable(E) {                                \
    return std::to_array<::Platform::Json::RawCase<E>>({__VA_ARGS__});    \
  }

template <class E>
concept RawEnum = std::is_enum_v<E> && requires(E e) { rawValueTable(e); };

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : rawValueTable(E{})) {
    if (c.value == value) return c.raw;
  }
  return {};
}

// Exact, case-sensitive match of a raw value; any other text gives no value.
template <RawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& c : rawValueTable(E{})) {
    if (c.raw == raw) return c.value;
  }
  return std::nullopt;
}

template <RawEnum E>
std::vector<E> allCases() {
  std::vector<E> out;
  for (const auto& c : rawValueTable(E{})) out.push_back(c.value);
  return out;
}

}  // namespace Platform::Json
