#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "FluxNativeNumerics/Philox.h"

namespace {

constexpr std::size_t messageSize = 1024;

struct Message {
  char text[messageSize] = {};
  std::string str() const { return std::string(text); }
};

std::uint16_t bf(float v) { return fluxBF16FromFloat(v); }
float fl(std::uint16_t w) { return fluxFloatFromBF16(w); }

}  // namespace

TEST(FluxBF16, RoundsToNearestEvenAndKeepsNaNsQuiet) {
  EXPECT_EQ(bf(1.0f), 0x3F80);
  EXPECT_EQ(bf(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie, even stays
  EXPECT_EQ(bf(std::bit_cast<float>(0x3F818000u)), 0x3F82);  // tie, odd rounds up
  EXPECT_EQ(bf(std::bit_cast<float>(0x3F808001u)), 0x3F81);
  EXPECT_EQ(bf(3.4e38f), 0x7F80);                             // overflow to infinity
  EXPECT_EQ(bf(-std::numeric_limits<float>::infinity()), 0xFF80);
  EXPECT_EQ(bf(std::bit_cast<float>(0x7F800001u)), 0x7FC0);  // signalling NaN made quiet
  EXPECT_EQ(bf(std::bit_cast<float>(0xFFA12345u)), 0xFFE1);
  EXPECT_EQ(fl(0xBF80), -1.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fl(0x1234)), 0x12340000u);
}

// The generator's published known-answer vectors (Random123's kat_vectors, philox4x32 with 10
// rounds): counter, key, output.
TEST(FluxNoise, GeneratorMatchesPublishedKnownAnswers) {
  using FluxNativeNumerics::PhiloxWords;
  struct Case {
    PhiloxWords counter;
    std::uint32_t key0, key1;
    PhiloxWords expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 0, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
      {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
       0xffffffffu,
       0xffffffffu,
       {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
      {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u},
       0xa4093822u,
       0x299f31d0u,
       {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FluxNativeNumerics::philox4x32x10(c.counter, c.key0, c.key1), c.expected) << std::hex << c.counter[0];
  }

  // The counter is one 128-bit number: carries run into the next word, and it wraps at the top.
  PhiloxWords counter{0xffffffffu, 0xffffffffu, 0, 7};
  FluxNativeNumerics::incrementPhiloxCounter(counter);
  EXPECT_EQ(counter, (PhiloxWords{0, 0, 1, 7}));
  counter = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  FluxNativeNumerics::incrementPhiloxCounter(counter);
  EXPECT_EQ(counter, (PhiloxWords{0, 0, 0, 0}));

  // Seed 0 uses the first vector's block for its first four values: Box-Muller of those words,
  // rounded to BF16, is exactly the words the next test pins.
  const PhiloxWords block = cases[0].expected;
  const double unit = 0x1p-32, twoPi = 6.283185307179586;
  const double r = std::sqrt(-2.0 * std::log((block[0] + 0.5) * unit));
  const double theta = twoPi * (block[1] + 0.5) * unit;
  Message m;
  std::vector<std::uint16_t> one(128);
  ASSERT_EQ(fluxNativeNoise(0, 1, 1, one.data(), m.text, messageSize), 0);
  EXPECT_EQ(one[0], bf(static_cast<float>(r * std::cos(theta))));
  EXPECT_EQ(one[1], bf(static_cast<float>(r * std::sin(theta))));
}

TEST(FluxNoise, MatchesThePublishedGeneratorAndLayout) {
  EXPECT_STREQ(fluxNativeNoiseRecipe(), "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1");
  Message m;
  std::vector<std::uint16_t> one(128);
  ASSERT_EQ(fluxNativeNoise(0, 1, 1, one.data(), m.text, messageSize), 0);
  EXPECT_EQ(one[0], 0x3F7E);
  EXPECT_EQ(one[1], 0xBF6D);
  EXPECT_EQ(one[2], 0xBF1E);
  EXPECT_EQ(one[3], 0xBEF7);
  EXPECT_NEAR(fl(one[0]), 0.99114f, 0.005f);
  EXPECT_EQ(m.str(), "");  // untouched on success

  // The stream runs channel by channel over the tokens.
  std::vector<std::uint16_t> two(256);
  ASSERT_EQ(fluxNativeNoise(0, 2, 1, two.data(), m.text, messageSize), 0);
  for (std::size_t e = 0; e < 128; ++e) {
    EXPECT_EQ(two[(e % 2) * 128 + e / 2], one[e]) << e;
  }
  // Grids of the same token count receive the same values in the same order.
  std::vector<std::uint16_t> wide(8 * 128), tall(8 * 128);
  ASSERT_EQ(fluxNativeNoise(77, 4, 2, wide.data(), m.text, messageSize), 0);
  ASSERT_EQ(fluxNativeNoise(77, 2, 4, tall.data(), m.text, messageSize), 0);
  EXPECT_EQ(wide, tall);
  // Both halves of the seed are the key.
  std::vector<std::uint16_t> high(128);
  ASSERT_EQ(fluxNativeNoise(1ULL << 32, 1, 1, high.data(), m.text, messageSize), 0);
  EXPECT_NE(high, one);
}

TEST(FluxNoise, IsStandardNormal) {
  Message m;
  std::vector<std::uint16_t> noise(64 * 64 * 128);
  ASSERT_EQ(fluxNativeNoise(12345, 64, 64, noise.data(), m.text, messageSize), 0);
  double sum = 0, squares = 0;
  for (std::uint16_t w : noise) {
    sum += fl(w);
    squares += static_cast<double>(fl(w)) * fl(w);
  }
  const double n = static_cast<double>(noise.size());
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.01);
}

TEST(FluxNoise, RejectsBadGrids) {
  std::vector<std::uint16_t> buffer(128);
  for (auto [w, h, ptr] : {std::tuple{0u, 1u, buffer.data()}, std::tuple{257u, 1u, buffer.data()},
                           std::tuple{1u, 0u, buffer.data()}, std::tuple{1u, 1u, static_cast<std::uint16_t*>(nullptr)}}) {
    Message m;
    EXPECT_EQ(fluxNativeNoise(0, w, h, ptr, m.text, messageSize), -1);
    EXPECT_EQ(m.str(), "FLUX native noise grid1...256 required");
  }
}

TEST(FluxSchedule, FourStepsFromOneToZero) {
  Message m;
  float sigmas[5];
  for (std::uint32_t n : {1u, 256u, 1024u, 4096u, 4300u, 4301u, 65536u, 500000u}) {
    ASSERT_EQ(fluxNativeSchedule(n, sigmas, m.text, messageSize), 0) << n;
    EXPECT_EQ(sigmas[0], 1.0f) << n;
    EXPECT_EQ(sigmas[4], 0.0f) << n;
    EXPECT_GE(sigmas[1], sigmas[2]);
    EXPECT_GE(sigmas[2], sigmas[3]);
    // Long sequences shift the schedule so far that the first steps round to 1.
    if (n <= 65536) {
      EXPECT_GT(sigmas[1], sigmas[2]) << n;
      EXPECT_GT(sigmas[2], sigmas[3]) << n;
    }
  }
  ASSERT_EQ(fluxNativeSchedule(4096, sigmas, m.text, messageSize), 0);
  EXPECT_NEAR(sigmas[1], 0.96738f, 1e-5f);
  EXPECT_NEAR(sigmas[2], 0.90814f, 1e-5f);
  EXPECT_NEAR(sigmas[3], 0.76720f, 1e-5f);
  // mu from sigma[3] = e / (3 + e); the short-sequence interpolation stops at 4300.
  auto mu = [&](std::uint32_t n) {
    fluxNativeSchedule(n, sigmas, m.text, messageSize);
    return std::log(3.0 * sigmas[3] / (1.0 - sigmas[3]));
  };
  EXPECT_NEAR(mu(4300), 2.3085, 1e-3);
  EXPECT_NEAR(mu(4301), 1.1847, 1e-3);
}

TEST(FluxSchedule, Failures) {
  Message m;
  float sigmas[5] = {};
  for (std::uint32_t n : {0u, 1048577u}) {
    EXPECT_EQ(fluxNativeSchedule(n, sigmas, m.text, messageSize), -1);
    EXPECT_EQ(m.str(), "FLUX schedule requires 1...1048576 actual image tokens");
  }
  EXPECT_EQ(fluxNativeSchedule(16, nullptr, m.text, messageSize), -1);
  // exp(mu) overflows a single: sigma[0] is NaN and is stored before the check.
  Message overflow;
  EXPECT_EQ(fluxNativeSchedule(1000000, sigmas, overflow.text, messageSize), -1);
  EXPECT_EQ(overflow.str(), "Nonfinite native FLUX schedule");
  EXPECT_TRUE(std::isnan(sigmas[0]));
}

TEST(FluxEuler, RoundsTheStepAndTheSumToBF16) {
  Message m;
  struct Case {
    std::uint16_t x, v;
    float sigma, next;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {0x3F80, 0x3F80, 1.0f, 0.75f, 0x3F40},            // 1 - 0.25
      {0x3F80, 0x3F80, 1.0f, 0.998046875f, 0x3F80},     // 1 - 2^-9 ties back to 1 (even)
      {0x0000, 0x3F80, 1.0f, 0.3f, 0xBF33},             // h = BF16(-0.7) = -0.69921875
      {0x3F80, 0xBF80, 1.0f, 0.0f, 0x4000},             // 1 + 1
  };
  for (const Case& c : cases) {
    std::uint16_t latent = c.x;
    ASSERT_EQ(fluxNativeEulerStep(&latent, &c.v, 1, c.sigma, c.next, m.text, messageSize), 0);
    EXPECT_EQ(latent, c.expected) << c.sigma << " -> " << c.next;
  }
}

TEST(FluxEuler, Failures) {
  std::vector<std::uint16_t> latent = {0x3F80, 0x3F80};
  std::vector<std::uint16_t> velocity = {0x3F80, 0x3F80};
  const std::string rejected = "Native FLUX Euler inputs or descending nodes differ";
  struct Case {
    std::uint16_t* l;
    const std::uint16_t* v;
    std::uint64_t count;
    float s, n;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{nullptr, velocity.data(), 2, 1, 0}, Case{latent.data(), nullptr, 2, 1, 0},
                        Case{latent.data(), velocity.data(), 0, 1, 0}, Case{latent.data(), velocity.data(), 2, 0.5f, 0.5f},
                        Case{latent.data(), velocity.data(), 2, 1.0000001f, 0}, Case{latent.data(), velocity.data(), 2, 1, -0.1f},
                        Case{latent.data(), velocity.data(), 2, nan, 0}, Case{latent.data(), velocity.data(), 2, 0.5f, 0.75f}}) {
    Message m;
    EXPECT_EQ(fluxNativeEulerStep(c.l, c.v, c.count, c.s, c.n, m.text, messageSize), -1);
    EXPECT_EQ(m.str(), rejected);
  }
  // A NaN in the velocity fails before anything is written.
  velocity[1] = 0x7FC0;
  Message m;
  EXPECT_EQ(fluxNativeEulerStep(latent.data(), velocity.data(), 2, 1, 0, m.text, messageSize), -1);
  EXPECT_EQ(m.str(), "Nonfinite input to native FLUX Euler");
  EXPECT_EQ(latent, (std::vector<std::uint16_t>{0x3F80, 0x3F80}));
  // An overflowing result stops there: earlier elements keep their new values, that one is unchanged.
  std::vector<std::uint16_t> big = {0x3F80, 0x7F7F, 0x3F80};
  std::vector<std::uint16_t> push = {0xBF80, 0xFF7F, 0xBF80};
  Message overflow;
  EXPECT_EQ(fluxNativeEulerStep(big.data(), push.data(), 3, 1, 0, overflow.text, messageSize), -1);
  EXPECT_EQ(overflow.str(), "Nonfinite native FLUX Euler result; request must stop");
  EXPECT_EQ(big, (std::vector<std::uint16_t>{0x4000, 0x7F7F, 0x3F80}));
}

TEST(FluxLatentPacking, UnpackPlacesPackedChannelsInTheTwoByTwoCell) {
  Message m;
  const std::uint32_t W = 2, H = 1;
  std::vector<std::uint16_t> packed(W * H * 128);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = bf(static_cast<float>(i));
  std::vector<std::uint16_t> mean(128, 0), variance(128, bf(1.0f));  // sigma rounds to exactly 1
  std::vector<std::uint16_t> latent(4 * W * H * 32);
  ASSERT_EQ(fluxLatentUnpack(packed.data(), latent.data(), mean.data(), variance.data(), W, H, m.text, messageSize), 0);
  for (std::uint32_t y = 0; y < 2 * H; ++y)
    for (std::uint32_t x = 0; x < 2 * W; ++x)
      for (std::uint32_t c = 0; c < 32; ++c) {
        const std::uint32_t p = 4 * c + 2 * (y % 2) + (x % 2);
        const std::uint32_t t = W * (y / 2) + x / 2;
        ASSERT_EQ(latent[(y * 2 * W + x) * 32 + c], packed[t * 128 + p]) << y << "," << x << "," << c;
      }
}

TEST(FluxLatentPacking, PackInvertsUnpackAndAppliesStatistics) {
  Message m;
  const std::uint32_t W = 3, H = 2;
  std::vector<std::uint16_t> packed(W * H * 128);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = bf(std::sin(static_cast<float>(i)) * 2.0f);
  std::vector<std::uint16_t> mean(128), variance(128);
  for (int p = 0; p < 128; ++p) {
    mean[p] = bf(0.01f * static_cast<float>(p - 64));
    variance[p] = bf(0.5f + 0.01f * static_cast<float>(p));
  }
  std::vector<std::uint16_t> latent(4 * W * H * 32);
  ASSERT_EQ(fluxLatentUnpack(packed.data(), latent.data(), mean.data(), variance.data(), W, H, m.text, messageSize), 0);
  // The posterior carries the mean in channels 0...31; channels 32...63 are never read.
  std::vector<std::uint16_t> posterior(4 * W * H * 64, 0x7FC0);
  for (std::size_t i = 0; i < 4 * W * H; ++i)
    for (int c = 0; c < 32; ++c) posterior[i * 64 + c] = latent[i * 32 + c];
  std::vector<std::uint16_t> repacked(W * H * 128);
  ASSERT_EQ(fluxPosteriorMeanPack(posterior.data(), repacked.data(), mean.data(), variance.data(), W, H, m.text, messageSize), 0);
  for (std::size_t i = 0; i < packed.size(); ++i) EXPECT_NEAR(fl(repacked[i]), fl(packed[i]), 0.05f) << i;
  // One value by hand: sigma = BF16(sqrt(var + eps)); unpacked = BF16(BF16(sigma * x) + mean).
  const float sigma = fl(bf(std::sqrt(fl(variance[5]) + 1e-4f)));
  EXPECT_EQ(latent[(0 * 2 * W + 1) * 32 + 1], bf(fl(bf(sigma * fl(packed[5]))) + fl(mean[5])));
}

TEST(FluxLatentPacking, Failures) {
  std::vector<std::uint16_t> buffer(4 * 64 * 128, 0), stats(128, bf(1.0f)), zero(128, 0);
  Message m;
  EXPECT_EQ(fluxLatentUnpack(buffer.data(), buffer.data(), stats.data(), stats.data(), 0, 1, m.text, messageSize), -1);
  EXPECT_EQ(m.str(), "FLUX latent unpack geometry");
  EXPECT_EQ(fluxLatentUnpack(buffer.data(), buffer.data(), nullptr, stats.data(), 1, 1, m.text, messageSize), -1);
  EXPECT_EQ(fluxPosteriorMeanPack(buffer.data(), buffer.data(), stats.data(), stats.data(), 1, 257, m.text, messageSize), -1);
  EXPECT_EQ(m.str(), "FLUX posterior mean pack geometry");

  std::vector<std::uint16_t> nanVariance(128, bf(1.0f));
  nanVariance[7] = 0x7FC0;
  std::vector<std::uint16_t> out(4 * 32, 0xAAAA);
  EXPECT_EQ(fluxLatentUnpack(buffer.data(), out.data(), zero.data(), nanVariance.data(), 1, 1, m.text, messageSize), -1);
  EXPECT_EQ(m.str(), "Nonfinite FLUX latent inverse normalization");
  // p = 7 is channel 1 at (y 1, x 1); everything before it in loop order was written.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[(1 * 2 + 1) * 32 + 0], 0);
  EXPECT_EQ(out[(1 * 2 + 1) * 32 + 1], 0xAAAA);

  // A variance of -epsilon makes sigma 0: the pack refuses to divide by it.
  std::vector<std::uint16_t> negative(128, bf(1.0f));
  negative[0] = bf(-std::bit_cast<float>(0x38D1B717u));
  std::vector<std::uint16_t> packedOut(128);
  std::vector<std::uint16_t> posterior(4 * 64, bf(0.0f));
  Message m2;
  EXPECT_EQ(fluxPosteriorMeanPack(posterior.data(), packedOut.data(), zero.data(), negative.data(), 1, 1, m2.text, messageSize), -1);
  EXPECT_EQ(m2.str(), "Nonfinite FLUX reference latent normalization");
}

TEST(FluxReferenceRaster, MapsBytesToMinusOneToOne) {
  Message m;
  const std::uint32_t w = 64, h = 64;
  std::vector<std::uint8_t> rgba(w * h * 4, 0);
  const std::uint8_t probe[4][4] = {{0, 255, 128, 9}, {127, 0, 0, 0}, {1, 2, 3, 4}, {200, 201, 202, 0}};
  for (int i = 0; i < 4; ++i) std::memcpy(&rgba[i * 4], probe[i], 4);
  std::vector<std::uint16_t> out(w * h * 3);
  ASSERT_EQ(fluxReferenceRaster(rgba.data(), out.data(), w, h, m.text, messageSize), 0);
  EXPECT_EQ(out[0], 0xBF80);
  EXPECT_EQ(out[1], 0x3F80);
  EXPECT_EQ(out[2], 0x3B81);
  EXPECT_EQ(out[3], 0xBB81);
  EXPECT_EQ(out[9], bf(200.0f / 127.5f - 1.0f));
  EXPECT_EQ(out[3 * (w * h - 1)], 0xBF80);
  for (auto [ww, hh] : {std::pair{48u, 64u}, std::pair{64u, 72u}, std::pair{4112u, 64u}}) {
    Message bad;
    EXPECT_EQ(fluxReferenceRaster(rgba.data(), out.data(), ww, hh, bad.text, messageSize), -1);
    EXPECT_EQ(bad.str(), "FLUX reference raster geometry");
  }
  Message bad;
  EXPECT_EQ(fluxReferenceRaster(nullptr, out.data(), w, h, bad.text, messageSize), -1);
}

TEST(FluxIm2col, GathersPatchesWithRightAndBottomPadding) {
  Message m;
  std::vector<std::uint16_t> image(8 * 8);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint16_t>(i + 1);
  std::vector<std::uint16_t> columns(16 * 9, 0xFFFF);
  ASSERT_EQ(im2colAsymmetricStride2(image.data(), columns.data(), 8, 8, 1, m.text, messageSize), 0);
  for (int oy = 0; oy < 4; ++oy)
    for (int ox = 0; ox < 4; ++ox)
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
          const int sy = 2 * oy + ky, sx = 2 * ox + kx;
          const std::uint16_t expected = (sx < 8 && sy < 8) ? image[sy * 8 + sx] : 0;
          EXPECT_EQ(columns[(oy * 4 + ox) * 9 + ky * 3 + kx], expected);
        }
  EXPECT_EQ(columns[(0 * 4 + 3) * 9 + 2], 0);  // last kernel column of output column 3
  EXPECT_EQ(columns[(3 * 4 + 0) * 9 + 6], 0);  // last kernel row of output row 3

  // Channels: each output pixel owns 9 x channels values ordered channel, row, column.
  std::vector<std::uint16_t> two(8 * 8 * 2);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = static_cast<std::uint16_t>(i);
  std::vector<std::uint16_t> cols2(16 * 2 * 9);
  ASSERT_EQ(im2colAsymmetricStride2(two.data(), cols2.data(), 8, 8, 2, m.text, messageSize), 0);
  // Output pixel (oy 0, ox 1), channel 1, kernel centre: source row 1, column 3.
  EXPECT_EQ(cols2[(1 * 2 + 1) * 9 + 4], two[(1 * 8 + 3) * 2 + 1]);
}

TEST(FluxIm2col, Failures) {
  std::vector<std::uint16_t> buffer(64 * 9);
  const std::string sentence = "FLUX encoder asymmetric-stride2 geometry or UInt32 column capacity";
  struct Case {
    std::uint32_t w, h, c;
  };
  for (const Case& c : {Case{7, 8, 1}, Case{6, 8, 1}, Case{8, 4098, 1}, Case{8, 8, 0}, Case{8, 8, 513}, Case{4096, 4096, 114}}) {
    Message m;
    EXPECT_EQ(im2colAsymmetricStride2(buffer.data(), buffer.data(), c.w, c.h, c.c, m.text, messageSize), -1)
        << c.w << "x" << c.h << "x" << c.c;
    EXPECT_EQ(m.str(), sentence);
  }
  Message m;
  EXPECT_EQ(im2colAsymmetricStride2(nullptr, buffer.data(), 8, 8, 1, m.text, messageSize), -1);
}

TEST(FluxMessages, TruncateToCapacityAndNeverWriteWithoutRoom) {
  float sigmas[5];
  char small[6];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(fluxNativeSchedule(0, sigmas, small, 5), -1);
  EXPECT_STREQ(small, "FLUX");
  EXPECT_EQ(small[5], 'x');
  char one = 'y';
  EXPECT_EQ(fluxNativeSchedule(0, sigmas, &one, 0), -1);
  EXPECT_EQ(one, 'y');
  EXPECT_EQ(fluxNativeSchedule(0, sigmas, nullptr, 100), -1);
}
