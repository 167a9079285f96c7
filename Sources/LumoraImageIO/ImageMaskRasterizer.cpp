#include "LumoraImageIO/ImageMaskRasterizer.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "LumoraImageIO/LumoraImageIOError.h"
#include "Platform/Graphics/ImageCodec.h"

namespace LumoraImageIO {

namespace {

double distanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / length2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

std::vector<std::uint8_t> ImageMaskRasterizer::rasterize(const LumoraDomain::ImageMaskDrawing& drawing) {
  const std::int64_t width = drawing.dimensions.width, height = drawing.dimensions.height;
  std::vector<float> gray;
  std::vector<float> coverage;
  try {
    gray.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  } catch (const std::bad_alloc&) {
    throw LumoraImageIOError::imageCreationFailed();
  } catch (const std::length_error&) {
    throw LumoraImageIOError::imageCreationFailed();
  }
  const double shorter = static_cast<double>(std::min(width, height));
  for (const auto& stroke : drawing.strokes) {
    if (stroke.points.empty()) continue;
    // A stroke is one shape (round caps and joins): each pixel takes its coverage by the whole
    // stroke, a one-pixel ramp across the edge, then the stroke's colour is laid over it.
    const double radius = stroke.width * shorter / 2.0;
    std::vector<std::pair<double, double>> points;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& p : stroke.points) {
      const double x = p.x * static_cast<double>(width), y = p.y * static_cast<double>(height);
      points.emplace_back(x, y);
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    const auto x0 = static_cast<std::int64_t>(std::max(0.0, std::floor(minX - radius - 1)));
    const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::floor(minY - radius - 1)));
    const auto x1 = static_cast<std::int64_t>(std::min(static_cast<double>(width), std::ceil(maxX + radius + 1)));
    const auto y1 = static_cast<std::int64_t>(std::min(static_cast<double>(height), std::ceil(maxY + radius + 1)));
    if (x1 <= x0 || y1 <= y0) continue;
    const auto boxWidth = static_cast<std::size_t>(x1 - x0);
    coverage.assign(boxWidth * static_cast<std::size_t>(y1 - y0), 0.0f);
    const std::size_t segments = points.size() == 1 ? 1 : points.size() - 1;
    for (std::size_t s = 0; s < segments; ++s) {
      const auto [ax, ay] = points[s];
      const auto [bx, by] = points[std::min(s + 1, points.size() - 1)];
      const auto sx0 = std::max(x0, static_cast<std::int64_t>(std::floor(std::min(ax, bx) - radius - 1)));
      const auto sy0 = std::max(y0, static_cast<std::int64_t>(std::floor(std::min(ay, by) - radius - 1)));
      const auto sx1 = std::min(x1, static_cast<std::int64_t>(std::ceil(std::max(ax, bx) + radius + 1)));
      const auto sy1 = std::min(y1, static_cast<std::int64_t>(std::ceil(std::max(ay, by) + radius + 1)));
      for (std::int64_t y = sy0; y < sy1; ++y) {
        for (std::int64_t x = sx0; x < sx1; ++x) {
          const double d = distanceToSegment(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5, ax, ay, bx, by);
          const auto c = static_cast<float>(std::clamp(radius + 0.5 - d, 0.0, 1.0));
          float& cell = coverage[static_cast<std::size_t>(y - y0) * boxWidth + static_cast<std::size_t>(x - x0)];
          cell = std::max(cell, c);
        }
      }
    }
    const float colour = stroke.erases ? 0.0f : 1.0f;
    for (std::int64_t y = y0; y < y1; ++y) {
      for (std::int64_t x = x0; x < x1; ++x) {
        const float c = coverage[static_cast<std::size_t>(y - y0) * boxWidth + static_cast<std::size_t>(x - x0)];
        if (c <= 0.0f) continue;
        float& g = gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
        g = g * (1.0f - c) + colour * c;
      }
    }
  }
  std::vector<std::uint8_t> bytes(gray.size());
  for (std::size_t i = 0; i < gray.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(gray[i], 0.0f, 1.0f) * 255.0f));
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> ImageMaskRasterizer::pngData(const LumoraDomain::ImageMaskDrawing& drawing) {
  LumoraDomain::ImageMaskDrawing::validatedDimensions(drawing.dimensions.width, drawing.dimensions.height,
                                                      drawing.strokes);
  if (!drawing.hasPaintedArea()) return std::nullopt;
  std::vector<std::uint8_t> bytes = rasterize(drawing);
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  Platform::Graphics::ImageRef image;
  try {
    image = Platform::Graphics::Image::make(drawing.dimensions.width, drawing.dimensions.height, 8,
                                            Platform::Graphics::ColorModel::gray, Platform::Graphics::AlphaInfo::none,
                                            static_cast<std::size_t>(drawing.dimensions.width), std::move(bytes));
  } catch (const Platform::Graphics::ImageLayoutError&) {
    throw LumoraImageIOError::imageCreationFailed();
  }
  try {
    return Platform::Graphics::encodePNG(*image);
  } catch (const Platform::Graphics::ImageCodecError&) {
    throw LumoraImageIOError::finalizationFailed("Mask PNG");
  }
}

}  // namespace LumoraImageIO
