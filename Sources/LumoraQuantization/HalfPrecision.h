#pragma once
#include <cstdint>

// IEEE-754 half precision (binary16) as bit patterns. The toolchain has no portable 16-bit
// float type, and the scales written by the quantisers must round exactly the same on every
// machine, so the conversions are written out here.
namespace LumoraQuantization {

// Round to nearest, ties to even. Finite values of magnitude 65520 or more become infinity
// (65504 is the largest half; 65520 is the midpoint to the next power of two); NaN stays NaN
// with its sign and the top of its payload, made quiet.
std::uint16_t halfBitsFromFloat(float value);

// Exact: every half value is a single.
float floatFromHalfBits(std::uint16_t bits);

}  // namespace LumoraQuantization
