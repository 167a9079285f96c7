#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// A 128-bit universally unique identifier. Written as 36 upper-case characters
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); parsed in either case.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero bytes).
  constexpr UUID() = default;
  explicit constexpr UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh version-4 identifier from the kernel's random source.
  static UUID random();
  // Parses the 8-4-4-4-12 hexadecimal form; any other text gives no value.
  static std::optional<UUID> parse(std::string_view text);

  std::string uuidString() const;
  const Bytes& bytes() const { return bytes_; }

  bool operator==(const UUID&) const = default;
  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace Platform

template <>
struct std::hash<Platform::UUID> {
  std::size_t operator()(const Platform::UUID& id) const noexcept;
};
