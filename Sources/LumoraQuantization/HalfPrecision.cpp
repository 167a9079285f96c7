#include "LumoraQuantization/HalfPrecision.h"

#include <bit>

namespace LumoraQuantization {

std::uint16_t halfBitsFromFloat(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) {
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x03FFu));
  }
  if (magnitude >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65520 and infinity
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half (2^-14): a subnormal half counts units of 2^-24.
    if (magnitude < 0x33000000u) return sign;  // below 2^-25: rounds to zero (2^-25 itself ties to even zero)
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x007FFFFFu) | 0x00800000u;
    // value = mantissa * 2^(exponent - 150); units of 2^-24 => shift right by (126 - exponent).
    const std::uint32_t shift = 126u - exponent;
    std::uint32_t result = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0)) ++result;
    return static_cast<std::uint16_t>(sign | result);
  }
  // Normal: rebias the exponent (127 -> 15) and round the 23-bit mantissa to 10 bits. A carry
  // out of the mantissa moves into the exponent, which is the correctly rounded result.
  const std::uint32_t rebased = magnitude - 0x38000000u;
  std::uint32_t result = rebased >> 13;
  const std::uint32_t remainder = rebased & 0x1FFFu;
  if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u) != 0)) ++result;
  return static_cast<std::uint16_t>(sign | result);
}

float floatFromHalfBits(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x03FFu;
  std::uint32_t out;
  if (exponent == 0x1Fu) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal half: normalise into a single.
    std::uint32_t e = 113;
    while ((mantissa & 0x0400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    out = sign | (e << 23) | ((mantissa & 0x03FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace LumoraQuantization
