#include "LumoraDomain/ImageDimensionPolicy.h"

#include <algorithm>

namespace LumoraDomain::ImageDimensionPolicy {

std::pair<std::int64_t, std::int64_t> bounds(ImageEngineKind engine) {
  if (engine == ImageEngineKind::fluxKlein4B) return {64, 4096};
  return {supportedMinimum, supportedMaximum};
}

std::int64_t alignment(ImageEngineKind engine) { return engine == ImageEngineKind::goodHigh ? 32 : 16; }

bool accepts(std::int64_t value, ImageEngineKind engine) {
  auto [minimum, maximum] = bounds(engine);
  return value >= minimum && value <= maximum && value % alignment(engine) == 0;
}

std::optional<PixelDimensions> aligned(std::int64_t width, std::int64_t height, ImageEngineKind engine) {
  auto [minimum, maximum] = bounds(engine);
  if (width < minimum || width > maximum || height < minimum || height > maximum) return std::nullopt;
  const std::int64_t a = alignment(engine);
  // The sides are within bounds here, so rounding up cannot overflow.
  // A named copy: lambdas may not capture structured bindings before clang 16 (the fuzz build).
  const std::int64_t top = maximum;
  auto up = [&](std::int64_t v) { return std::min((v + a - 1) / a * a, top); };
  std::int64_t w = up(width);
  std::int64_t h = up(height);
  if (!accepts(w, engine) || !accepts(h, engine)) return std::nullopt;
  return PixelDimensions{w, h};
}

std::int64_t clamped(std::int64_t value) {
  std::int64_t v = std::clamp(value, supportedMinimum, supportedMaximum);
  return v - v % multiple;
}

}  // namespace LumoraDomain::ImageDimensionPolicy
