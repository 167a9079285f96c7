#pragma once
// A coding key made from any text: how readers look up a JSON key whose name is known only at
// run time, such as an unmasked legacy key (`LegacyIdentifiers`).
#include <cstdint>
#include <optional>
#include <string>

namespace LumoraDomain {

struct SavedImageKey {
  std::string stringValue;

  // Always succeeds and keeps the text unchanged.
  explicit SavedImageKey(std::string text) : stringValue(std::move(text)) {}
  // The key has no integer form.
  static std::optional<SavedImageKey> fromIntValue(std::int64_t) { return std::nullopt; }
  std::optional<std::int64_t> intValue() const { return std::nullopt; }

  // The ordinary printed form of a coding key: SavedImageKey(stringValue: "x", intValue: nil).
  std::string description() const;

  bool operator==(const SavedImageKey&) const = default;
};

}  // namespace LumoraDomain
