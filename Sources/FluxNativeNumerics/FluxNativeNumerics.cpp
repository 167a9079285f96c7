#include "FluxNativeNumerics/FluxNativeNumerics.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "FluxNativeNumerics/Philox.h"
#include "FluxNativeNumerics/Status.h"
#include "LumoraQuantization/BFloat16.h"

using FluxNativeNumerics::fail;
using FluxNativeNumerics::success;

namespace {

constexpr float epsilon = std::bit_cast<float>(0x38D1B717u);  // the single nearest 1e-4
constexpr std::uint32_t maximumGrid = 256;

float bf(std::uint16_t word) { return fluxFloatFromBF16(word); }
std::uint16_t toBF(float value) { return fluxBF16FromFloat(value); }
// BF16 rounding of a single, as a single.
float roundBF(float value) { return bf(toBF(value)); }
bool isNonFiniteWord(std::uint16_t word) { return (word & 0x7F80u) == 0x7F80u; }

}  // namespace

extern "C" {

const char* fluxNativeNoiseRecipe(void) { return "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1"; }

uint16_t fluxBF16FromFloat(float value) { return LumoraQuantization::BFloat16::roundedBits(value); }

float fluxFloatFromBF16(uint16_t value) { return LumoraQuantization::BFloat16::fromBitPattern(value).floatValue(); }

int32_t fluxNativeNoise(uint64_t seed, uint32_t gridWidth, uint32_t gridHeight, uint16_t* destination, char* message,
                        size_t capacity) {
  if (gridWidth == 0 || gridWidth > maximumGrid || gridHeight == 0 || gridHeight > maximumGrid || destination == nullptr) {
    return fail("FLUX native noise grid1...256 required", message, capacity);
  }
  const std::uint64_t tokens = static_cast<std::uint64_t>(gridWidth) * gridHeight;
  const std::uint64_t count = 128 * tokens;
  const std::uint32_t key0 = static_cast<std::uint32_t>(seed);
  const std::uint32_t key1 = static_cast<std::uint32_t>(seed >> 32);
  constexpr double twoPi = 6.283185307179586;
  constexpr double unit = 0x1p-32;
  FluxNativeNumerics::PhiloxWords counter{0, 0, 0, 0};
  for (std::uint64_t element = 0; element < count; element += 4) {
    const FluxNativeNumerics::PhiloxWords block = FluxNativeNumerics::philox4x32x10(counter, key0, key1);
    FluxNativeNumerics::incrementPhiloxCounter(counter);
    const double ua = (static_cast<double>(block[0]) + 0.5) * unit;
    const double thetaA = twoPi * (static_cast<double>(block[1]) + 0.5) * unit;
    const double ub = (static_cast<double>(block[2]) + 0.5) * unit;
    const double thetaB = twoPi * (static_cast<double>(block[3]) + 0.5) * unit;
    const double ra = std::sqrt(-2.0 * std::log(ua));
    const double rb = std::sqrt(-2.0 * std::log(ub));
    const float normals[4] = {static_cast<float>(ra * std::cos(thetaA)), static_cast<float>(ra * std::sin(thetaA)),
                              static_cast<float>(rb * std::cos(thetaB)), static_cast<float>(rb * std::sin(thetaB))};
    for (std::uint64_t k = 0; k < 4; ++k) {
      const std::uint64_t e = element + k;  // count is a multiple of 4
      if (!std::isfinite(normals[k])) return fail("Nonfinite actual FLUX initial noise", message, capacity);
      // The stream runs channel by channel over all tokens; storage is token-major.
      destination[(e % tokens) * 128 + e / tokens] = toBF(normals[k]);
    }
  }
  return success;
}

int32_t fluxNativeSchedule(uint32_t imageTokens, float* sigmas, char* message, size_t capacity) {
  if (sigmas == nullptr || imageTokens < 1 || imageTokens > 1048576) {
    return fail("FLUX schedule requires 1...1048576 actual image tokens", message, capacity);
  }
  const double n = static_cast<double>(imageTokens);
  const double m200 = std::fma(n, 0.00016927, 0.45666666);
  double mu = m200;
  if (imageTokens <= 4300) {
    const double m10 = std::fma(n, 8.73809524e-05, 1.89833333);
    const double a = (m200 - m10) / 190.0;
    mu = std::fma(-200.0, a, std::fma(4.0, a, m200));
  }
  const float e = static_cast<float>(std::exp(mu));
  for (int i = 0; i < 4; ++i) {
    const float t = 1.0f - 0.25f * static_cast<float>(i);
    sigmas[i] = e / ((1.0f / t - 1.0f) + e);
    if (!std::isfinite(sigmas[i])) return fail("Nonfinite native FLUX schedule", message, capacity);
  }
  sigmas[4] = 0.0f;
  return success;
}

int32_t fluxNativeEulerStep(uint16_t* latent, const uint16_t* velocity, uint64_t count, float sigma, float nextSigma,
                            char* message, size_t capacity) {
  if (latent == nullptr || velocity == nullptr || count == 0 || !std::isfinite(sigma) || !std::isfinite(nextSigma) ||
      nextSigma < 0.0f || sigma > 1.0f || !(sigma > nextSigma)) {
    return fail("Native FLUX Euler inputs or descending nodes differ", message, capacity);
  }
  const float h = roundBF(nextSigma - sigma);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (isNonFiniteWord(latent[i]) || isNonFiniteWord(velocity[i])) {
      return fail("Nonfinite input to native FLUX Euler", message, capacity);
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const float step = roundBF(h * bf(velocity[i]));
    const float next = bf(latent[i]) + step;
    const std::uint16_t word = toBF(next);
    if (!std::isfinite(bf(word))) return fail("Nonfinite native FLUX Euler result; request must stop", message, capacity);
    latent[i] = word;
  }
  return success;
}

int32_t fluxLatentUnpack(const uint16_t* packed, uint16_t* destination, const uint16_t* mean, const uint16_t* variance,
                         uint32_t gridWidth, uint32_t gridHeight, char* message, size_t capacity) {
  if (packed == nullptr || destination == nullptr || mean == nullptr || variance == nullptr || gridWidth == 0 ||
      gridWidth > maximumGrid || gridHeight == 0 || gridHeight > maximumGrid) {
    return fail("FLUX latent unpack geometry", message, capacity);
  }
  float sigma[128];
  for (int p = 0; p < 128; ++p) sigma[p] = roundBF(std::sqrt(bf(variance[p]) + epsilon));
  const std::uint64_t width = 2ull * gridWidth;
  for (std::uint64_t y = 0; y < 2ull * gridHeight; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t token = gridWidth * (y / 2) + x / 2;
      for (std::uint64_t c = 0; c < 32; ++c) {
        const std::uint64_t p = 4 * c + 2 * (y % 2) + (x % 2);
        const float m = roundBF(sigma[p] * bf(packed[token * 128 + p]));
        const float v = m + bf(mean[p]);
        if (!std::isfinite(v)) return fail("Nonfinite FLUX latent inverse normalization", message, capacity);
        destination[(y * width + x) * 32 + c] = toBF(v);
      }
    }
  }
  return success;
}

int32_t fluxPosteriorMeanPack(const uint16_t* posterior, uint16_t* destination, const uint16_t* mean,
                              const uint16_t* variance, uint32_t gridWidth, uint32_t gridHeight, char* message,
                              size_t capacity) {
  if (posterior == nullptr || destination == nullptr || mean == nullptr || variance == nullptr || gridWidth == 0 ||
      gridWidth > maximumGrid || gridHeight == 0 || gridHeight > maximumGrid) {
    return fail("FLUX posterior mean pack geometry", message, capacity);
  }
  float sigma[128];
  for (int p = 0; p < 128; ++p) sigma[p] = roundBF(std::sqrt(bf(variance[p]) + epsilon));
  const std::uint64_t width = 2ull * gridWidth;
  for (std::uint64_t y = 0; y < 2ull * gridHeight; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t token = gridWidth * (y / 2) + x / 2;
      for (std::uint64_t c = 0; c < 32; ++c) {
        const std::uint64_t p = 4 * c + 2 * (y % 2) + (x % 2);
        const float delta = roundBF(bf(posterior[(y * width + x) * 64 + c]) - bf(mean[p]));
        const float q = delta / sigma[p];
        if (!std::isfinite(q) || !(sigma[p] > 0.0f)) {
          return fail("Nonfinite FLUX reference latent normalization", message, capacity);
        }
        destination[token * 128 + p] = toBF(q);
      }
    }
  }
  return success;
}

int32_t fluxReferenceRaster(const uint8_t* rgba, uint16_t* destination, uint32_t width, uint32_t height, char* message,
                            size_t capacity) {
  auto valid = [](uint32_t d) { return d % 16 == 0 && d >= 64 && d <= 4096; };
  if (rgba == nullptr || destination == nullptr || !valid(width) || !valid(height)) {
    return fail("FLUX reference raster geometry", message, capacity);
  }
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    for (std::uint64_t c = 0; c < 3; ++c) {
      const float scaled = static_cast<float>(rgba[4 * i + c]) / 127.5f;
      destination[3 * i + c] = toBF(scaled - 1.0f);
    }
  }
  return success;
}

int32_t im2colAsymmetricStride2(const uint16_t* source, uint16_t* destination, uint32_t width, uint32_t height,
                                uint32_t channels, char* message, size_t capacity) {
  const std::uint64_t outWidth = width / 2;
  const std::uint64_t outHeight = height / 2;
  if (source == nullptr || destination == nullptr || width % 2 != 0 || height % 2 != 0 || width < 8 || width > 4096 ||
      height < 8 || height > 4096 || channels < 1 || channels > 512 || outWidth * outHeight * channels > 477218588) {
    return fail("FLUX encoder asymmetric-stride2 geometry or UInt32 column capacity", message, capacity);
  }
  for (std::uint64_t oy = 0; oy < outHeight; ++oy) {
    for (std::uint64_t ox = 0; ox < outWidth; ++ox) {
      for (std::uint64_t ch = 0; ch < channels; ++ch) {
        uint16_t* column = destination + ((oy * outWidth + ox) * channels + ch) * 9;
        for (std::uint64_t ky = 0; ky < 3; ++ky) {
          for (std::uint64_t kx = 0; kx < 3; ++kx) {
            const std::uint64_t sy = 2 * oy + ky;
            const std::uint64_t sx = 2 * ox + kx;
            column[ky * 3 + kx] = (sx < width && sy < height) ? source[(sy * width + sx) * channels + ch] : 0;
          }
        }
      }
    }
  }
  return success;
}

}  // extern "C"
