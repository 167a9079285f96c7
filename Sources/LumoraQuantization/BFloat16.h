#pragma once
#include <bit>
#include <cstdint>
#include <functional>

namespace LumoraQuantization {

// A 16-bit brain float held as its bit pattern: the upper half of an IEEE-754 single.
// Equality and hashing are by bit pattern, so +0 and -0 differ and a NaN equals itself.
struct BFloat16 {
  std::uint16_t bitPattern = 0;

  constexpr BFloat16() = default;
  // Round to nearest, ties to even; finite values beyond the range become infinity; a NaN
  // keeps its sign and upper payload and is made quiet.
  explicit constexpr BFloat16(float value) : bitPattern(roundedBits(value)) {}
  static constexpr BFloat16 fromBitPattern(std::uint16_t bits) {
    BFloat16 value;
    value.bitPattern = bits;
    return value;
  }

  static constexpr std::uint16_t roundedBits(float value) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
    return static_cast<std::uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
  }

  constexpr float floatValue() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bitPattern) << 16); }
  constexpr bool signBit() const { return (bitPattern & 0x8000u) != 0; }
  constexpr bool isZero() const { return (bitPattern & 0x7FFFu) == 0; }
  constexpr bool isSubnormal() const {
    const unsigned magnitude = bitPattern & 0x7FFFu;
    return magnitude >= 1 && magnitude <= 127;
  }
  constexpr bool isInfinite() const { return (bitPattern & 0x7FFFu) == 0x7F80u; }
  constexpr bool isNaN() const { return (bitPattern & 0x7FFFu) > 0x7F80u; }
  constexpr bool isFinite() const { return ((bitPattern >> 7) & 0xFFu) != 0xFFu; }

  constexpr bool operator==(const BFloat16&) const = default;
};

}  // namespace LumoraQuantization

template <>
struct std::hash<LumoraQuantization::BFloat16> {
  std::size_t operator()(const LumoraQuantization::BFloat16& value) const noexcept {
    return std::hash<std::uint16_t>{}(value.bitPattern);
  }
};
