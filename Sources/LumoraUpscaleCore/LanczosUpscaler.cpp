#include "LumoraUpscaleCore/LanczosUpscaler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace LumoraUpscaleCore {

namespace {

constexpr double lobes = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

double lanczos(double x) { return std::fabs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0.0; }

// Per output sample: the first source index and normalised weights. When shrinking, the kernel
// widens by the inverse scale so that it also filters; edges clamp to the nearest sample.
struct Contributions {
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> count;
  std::vector<float> weights;  // count[i] weights for sample i, packed
  std::vector<std::size_t> offset;
};

Contributions contributions(std::int64_t source, std::int64_t target) {
  Contributions c;
  const double scale = static_cast<double>(static_cast<float>(static_cast<double>(target) / static_cast<double>(source)));
  const double support = scale < 1.0 ? lobes / scale : lobes;
  const double filterScale = scale < 1.0 ? scale : 1.0;
  c.first.resize(static_cast<std::size_t>(target));
  c.count.resize(static_cast<std::size_t>(target));
  c.offset.resize(static_cast<std::size_t>(target));
  for (std::int64_t i = 0; i < target; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) / scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
    const auto hi = static_cast<std::int64_t>(std::floor(centre + support));
    std::vector<double> w;
    double sum = 0.0;
    for (std::int64_t s = lo; s <= hi; ++s) {
      const double v = lanczos((static_cast<double>(s) - centre) * filterScale);
      w.push_back(v);
      sum += v;
    }
    const auto idx = static_cast<std::size_t>(i);
    c.first[idx] = lo;
    c.count[idx] = static_cast<std::int64_t>(w.size());
    c.offset[idx] = c.weights.size();
    for (double v : w) c.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return c;
}

}  // namespace

ImageRef lanczosResize(const ImageRef& image, std::int64_t width, std::int64_t height) {
  if (image->width() == width && image->height() == height) return image;
  std::uint64_t pixels = 0, bytes = 0;
  if (width < 1 || height < 1 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{16}, &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw LanczosUpscaler::UpscaleError();
  }
  const std::int64_t sw = image->width(), sh = image->height();
  try {
    const std::vector<std::uint8_t> src = Platform::Graphics::renderPremultipliedRGBA8(*image);
    const Contributions cx = contributions(sw, width);
    const Contributions cy = contributions(sh, height);
    // Horizontal pass into floats (sh x width), then vertical into bytes.
    std::vector<float> mid(static_cast<std::size_t>(sh) * static_cast<std::size_t>(width) * 4);
    for (std::int64_t y = 0; y < sh; ++y) {
      const std::uint8_t* row = src.data() + static_cast<std::size_t>(y * sw) * 4;
      float* out = mid.data() + static_cast<std::size_t>(y * width) * 4;
      for (std::int64_t x = 0; x < width; ++x) {
        const auto xi = static_cast<std::size_t>(x);
        float acc[4] = {0, 0, 0, 0};
        for (std::int64_t k = 0; k < cx.count[xi]; ++k) {
          const std::int64_t s = std::clamp<std::int64_t>(cx.first[xi] + k, 0, sw - 1);
          const float w = cx.weights[cx.offset[xi] + static_cast<std::size_t>(k)];
          for (int ch = 0; ch < 4; ++ch) acc[ch] += w * static_cast<float>(row[s * 4 + ch]);
        }
        for (int ch = 0; ch < 4; ++ch) out[xi * 4 + static_cast<std::size_t>(ch)] = acc[ch];
      }
    }
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(pixels) * 4);
    for (std::int64_t y = 0; y < height; ++y) {
      const auto yi = static_cast<std::size_t>(y);
      for (std::int64_t x = 0; x < width; ++x) {
        float acc[4] = {0, 0, 0, 0};
        for (std::int64_t k = 0; k < cy.count[yi]; ++k) {
          const std::int64_t s = std::clamp<std::int64_t>(cy.first[yi] + k, 0, sh - 1);
          const float w = cy.weights[cy.offset[yi] + static_cast<std::size_t>(k)];
          const float* in = mid.data() + static_cast<std::size_t>(s * width + x) * 4;
          for (int ch = 0; ch < 4; ++ch) acc[ch] += w * in[ch];
        }
        std::uint8_t* out = dst.data() + static_cast<std::size_t>(y * width + x) * 4;
        const float alpha = std::clamp(std::round(acc[3]), 0.0f, 255.0f);
        out[3] = static_cast<std::uint8_t>(alpha);
        // Premultiplied colours never exceed their alpha.
        for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<std::uint8_t>(std::clamp(std::round(acc[ch]), 0.0f, alpha));
      }
    }
    return Platform::Graphics::Image::rgba8(width, height, std::move(dst));
  } catch (const std::bad_alloc&) {
    throw LanczosUpscaler::UpscaleError();
  }
}

void LanczosUpscaler::prepare(std::int64_t, std::int64_t) {}

ImageRef LanczosUpscaler::upscale(const ImageRef& image, std::int64_t factor, const UpscaleProgress&) {
  if (factor < 2) return image;
  std::int64_t width = 0, height = 0;
  if (__builtin_mul_overflow(image->width(), factor, &width) || __builtin_mul_overflow(image->height(), factor, &height)) {
    throw UpscaleError();
  }
  return lanczosResize(image, width, height);
}

ImageRef LanczosUpscaler::resize(const ImageRef& image, std::int64_t width, std::int64_t height) {
  return lanczosResize(image, width, height);
}

}  // namespace LumoraUpscaleCore
