#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "LumoraQuantization/BFloat16.h"
#include "LumoraQuantization/HalfPrecision.h"
#include "LumoraQuantization/Int4G32Quantizer.h"
#include "LumoraQuantization/Int8G32Quantizer.h"
#include "Support/ErrorPrinting.h"

using namespace LumoraQuantization;

namespace {

std::vector<BFloat16> bf16(const std::vector<float>& values) {
  std::vector<BFloat16> out;
  for (float v : values) out.emplace_back(v);
  return out;
}

template <class E, class Body>
std::optional<E> errorOf(Body&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const E& error) {
    return error;
  }
}

}  // namespace

TEST(BFloat16, RoundsLikeTheHostConvention) {
  EXPECT_EQ(BFloat16(1.00390625f).bitPattern, 0x3F80);
  EXPECT_EQ(BFloat16(1.01171875f).bitPattern, 0x3F82);
  EXPECT_EQ(BFloat16(std::bit_cast<float>(0x7F800001u)).bitPattern, 0x7FC0);
  EXPECT_EQ(BFloat16(3.4e38f).bitPattern, 0x7F80);
  EXPECT_EQ(BFloat16(-0.0f).bitPattern, 0x8000);
  EXPECT_NE(BFloat16(0.0f), BFloat16(-0.0f));
  EXPECT_EQ(BFloat16::fromBitPattern(0x7FC1), BFloat16::fromBitPattern(0x7FC1));
  EXPECT_EQ(std::hash<BFloat16>{}(BFloat16(2.0f)), std::hash<BFloat16>{}(BFloat16::fromBitPattern(0x4000)));
  EXPECT_EQ(BFloat16(2.5f).floatValue(), 2.5f);
}

TEST(BFloat16, Classification) {
  struct Case {
    std::uint16_t bits;
    bool zero, subnormal, infinite, nan, finite, sign;
  };
  for (const Case& c : {Case{0x0000, true, false, false, false, true, false}, Case{0x8000, true, false, false, false, true, true},
                        Case{0x0001, false, true, false, false, true, false}, Case{0x007F, false, true, false, false, true, false},
                        Case{0x0080, false, false, false, false, true, false}, Case{0xFF80, false, false, true, false, false, true},
                        Case{0x7FC0, false, false, false, true, false, false}, Case{0x7F81, false, false, false, true, false, false}}) {
    const BFloat16 v = BFloat16::fromBitPattern(c.bits);
    EXPECT_EQ(v.isZero(), c.zero) << std::hex << c.bits;
    EXPECT_EQ(v.isSubnormal(), c.subnormal) << std::hex << c.bits;
    EXPECT_EQ(v.isInfinite(), c.infinite) << std::hex << c.bits;
    EXPECT_EQ(v.isNaN(), c.nan) << std::hex << c.bits;
    EXPECT_EQ(v.isFinite(), c.finite) << std::hex << c.bits;
    EXPECT_EQ(v.signBit(), c.sign) << std::hex << c.bits;
  }
}

TEST(HalfPrecision, RoundsToNearestEvenWithTheInfinityBoundaryAt65520) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x0000},          {-0.0f, 0x8000},         {1.0f, 0x3C00},           {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},      {65519.996f, 0x7BFF},    {65520.0f, 0x7C00},       {1e6f, 0x7C00},
      {0x1p-14f, 0x0400},      {0x1p-24f, 0x0001},      {0x1p-25f, 0x0000},       {0x1.000002p-25f, 0x0001},
      {0x1.8p-24f, 0x0002},    {0x1.4p-24f, 0x0001},    {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 0x3p-11f, 0x3C02},
      {0x1.ffcp-15f, 0x0400},  {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(halfBitsFromFloat(c.value), c.bits) << c.value;
  EXPECT_EQ(halfBitsFromFloat(std::bit_cast<float>(0x7F800001u)) & 0x7E00, 0x7E00);  // quiet NaN
  // Every finite half converts to a single and back unchanged.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    if ((bits & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(halfBitsFromFloat(floatFromHalfBits(static_cast<std::uint16_t>(bits))), bits) << bits;
  }
  EXPECT_EQ(floatFromHalfBits(0x0001), 0x1p-24f);
  EXPECT_EQ(floatFromHalfBits(0x7BFF), 65504.0f);
}

TEST(Int4G32Quantizer, QuantizesGroupsWithTiesToEven) {
  std::vector<float> row(32, 0.0f);
  row[0] = 1.0f;
  row[1] = -1.0f;
  row[2] = 2.5f;
  row[3] = 3.5f;
  row[4] = -7.0f;
  row[5] = 7.0f;
  std::vector<float> weights = row;
  weights.resize(64, 0.0f);  // second row: all zero
  Int4G32PackedMatrix m = Int4G32Quantizer::quantize(bf16(weights), 2, 32);
  EXPECT_EQ(m.scaleBitPatterns, (std::vector<std::uint16_t>{0x3C00, 0x0000}));
  EXPECT_EQ(m.packedValues[0], 0xF1);  // 1 low, -1 high
  EXPECT_EQ(m.packedValues[1], 0x42);  // 2.5 -> 2, 3.5 -> 4
  EXPECT_EQ(m.packedValues[2], 0x79);  // -7 -> 0x9, 7 -> 0x7
  for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(m.packedValues[i], 0);
  const std::vector<float> back = m.dequantized();
  EXPECT_EQ(back[2], 2.0f);
  EXPECT_EQ(back[3], 4.0f);
  EXPECT_EQ(back[4], -7.0f);
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(back[i], 0.0f);
}

TEST(Int4G32Quantizer, DividesBySingleScaleNotTheStoredHalf) {
  // max 0x3F09: w 0x3E89 over the single scale is exactly 3.5 (a tie, to 4); over the stored
  // half scale it would round to 3.
  std::vector<BFloat16> weights(32, BFloat16(0.0f));
  weights[0] = BFloat16::fromBitPattern(0x3F09);
  weights[1] = BFloat16::fromBitPattern(0x3E89);
  Int4G32PackedMatrix m = Int4G32Quantizer::quantize(weights, 1, 32);
  EXPECT_EQ(m.scaleBitPatterns[0], halfBitsFromFloat(weights[0].floatValue() / 7.0f));
  EXPECT_EQ(m.packedValues[0], 0x47);
}

TEST(Int4G32Quantizer, Failures) {
  using E = Int4G32QuantizationError;
  std::vector<BFloat16> w(96, BFloat16(1.0f));
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(w, 2, 48); }), E::invalidDimensions(2, 48));
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(w, 0, 32); }), E::invalidDimensions(0, 32));
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(w, 2, 32); }), E::elementCountMismatch(64, 96));
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(w, std::numeric_limits<std::int64_t>::max(), 32); }),
            E::invalidDimensions(std::numeric_limits<std::int64_t>::max(), 32));
  std::vector<BFloat16> bad(64, BFloat16(1.0f));
  bad[40] = BFloat16::fromBitPattern(0x7F80);
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(bad, 2, 32); }), E::nonFiniteInput(1, 8));
  std::vector<BFloat16> large(64, BFloat16(1.0f));
  large[33] = BFloat16(1e6f);  // 1e6 / 7 has no finite half
  EXPECT_EQ(errorOf<E>([&] { Int4G32Quantizer::quantize(large, 1, 64); }), E::scaleOverflow(0, 1));
}

TEST(Int8G32Quantizer, PadsRowsAndHandlesShortGroups) {
  std::vector<float> weights(2 * 40);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(static_cast<float>(i)) * 3.0f;
  Int8G32PackedMatrix m = Int8G32Quantizer::quantize(weights, 2, 40);
  EXPECT_EQ(m.paddedColumns, 64);
  EXPECT_EQ(m.groupsPerRow(), 2);
  EXPECT_EQ(m.quantizedValues.size(), 128u);
  EXPECT_EQ(m.scaleBitPatterns.size(), 4u);
  // The short second group's scale comes from its 8 real columns only.
  float largest = 0;
  for (int c = 32; c < 40; ++c) largest = std::fmax(largest, std::fabs(weights[static_cast<std::size_t>(c)]));
  EXPECT_EQ(m.scaleBitPatterns[1], halfBitsFromFloat(largest / 127.0f));
  const std::vector<float> padded = m.dequantized(true);
  ASSERT_EQ(padded.size(), 128u);
  for (int r = 0; r < 2; ++r)
    for (int c = 40; c < 64; ++c) EXPECT_EQ(padded[static_cast<std::size_t>(r * 64 + c)], 0.0f);
  const std::vector<float> plain = m.dequantized(false);
  ASSERT_EQ(plain.size(), 80u);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(plain[i], weights[i], 3.0f / 127.0f * 0.51f + 1e-3f) << i;
  EXPECT_EQ(m.quantizedBytes()[0], static_cast<std::uint8_t>(m.quantizedValues[0]));
  EXPECT_EQ(m.scales()[0], floatFromHalfBits(m.scaleBitPatterns[0]));
  // The BF16 entry widens and agrees.
  std::vector<BFloat16> b;
  for (float w : weights) b.emplace_back(w);
  std::vector<float> widened;
  for (BFloat16 v : b) widened.push_back(v.floatValue());
  EXPECT_EQ(Int8G32Quantizer::quantize(b, 2, 40), Int8G32Quantizer::quantize(widened, 2, 40));
}

TEST(Int8G32Quantizer, ExtremesAndFailures) {
  using E = Int8G32QuantizationError;
  std::vector<float> big(32, 0.0f);
  big[0] = 1e6f;  // 1e6 / 127 fits a half
  big[1] = -1e6f;
  Int8G32PackedMatrix m = Int8G32Quantizer::quantize(big, 1, 32);
  EXPECT_EQ(m.quantizedValues[0], 127);
  EXPECT_EQ(m.quantizedValues[1], -127);
  std::vector<float> zeros(32, 0.0f);
  EXPECT_EQ(Int8G32Quantizer::quantize(zeros, 1, 32).scaleBitPatterns[0], 0);

  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(zeros, 1, 0); }), E::invalidDimensions(1, 0));
  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(zeros, 2, 32); }), E::elementCountMismatch(64, 32));
  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(zeros, 1, std::numeric_limits<std::int64_t>::max()); }),
            E::dimensionOverflow());
  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(zeros, std::int64_t{1} << 40, std::int64_t{1} << 30); }),
            E::dimensionOverflow());
  std::vector<float> nan(40, 1.0f);
  nan[35] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(nan, 1, 40); }), E::nonFiniteInput(0, 35));
  std::vector<float> huge(32, 0.0f);
  huge[3] = 3e38f;
  EXPECT_EQ(errorOf<E>([&] { Int8G32Quantizer::quantize(huge, 1, 32); }), E::scaleOverflow(0, 0));
}
