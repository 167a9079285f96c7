#pragma once
// Turns the user's mask drawing into an 8-bit grayscale PNG at the picture's size: white where
// the user painted the area to edit, black elsewhere, with antialiased edges.
#include <cstdint>
#include <optional>
#include <vector>

#include "LumoraDomain/ImageMaskDrawing.h"

namespace LumoraImageIO {

struct ImageMaskRasterizer {
  // No value when the drawing paints nothing (no painting stroke with a point, or erasers cover
  // all of it). Fails with the drawing's GenerationValidationError or a LumoraImageIOError
  // (imageCreationFailed; destinationCreationFailed / finalizationFailed labelled "Mask PNG").
  static std::optional<std::vector<std::uint8_t>> pngData(const LumoraDomain::ImageMaskDrawing& drawing);

  // The grayscale raster itself (width x height bytes), before the all-black check and encoding.
  static std::vector<std::uint8_t> rasterize(const LumoraDomain::ImageMaskDrawing& drawing);
};

}  // namespace LumoraImageIO
