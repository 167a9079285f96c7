#pragma once
// The inpaint mask the user paints over a source picture, as strokes in coordinates relative to
// that picture. The studio's mask editor makes the strokes; the mask rasterizer turns a drawing
// into a mask picture and decides how relative widths and positions scale to pixels.
//
// Decoding does not validate a drawing: whoever reads one from outside (the draft and request
// readers) calls `validate()`.
#include <cstdint>
#include <string_view>
#include <vector>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

// A position relative to the source picture; valid coordinates are finite and within 0...1.
// JSON: {"x", "y"}.
struct ImageMaskPoint {
  double x = 0;
  double y = 0;

  bool operator==(const ImageMaskPoint&) const = default;

  static ImageMaskPoint fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// One brush stroke. `width` is relative to the picture, valid when finite, above 0 and at most 1.
// JSON: {"points", "width", "erases"}.
struct ImageMaskStroke {
  // In drawing order.
  std::vector<ImageMaskPoint> points;
  double width = 0;
  // True for an eraser stroke that removes mask area; false for a painting stroke.
  bool erases = false;

  bool operator==(const ImageMaskStroke&) const = default;

  static ImageMaskStroke fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// A mask drawing over one source picture. Later strokes paint over earlier ones.
// JSON: {"sourceID" (the bare identity string), "dimensions", "strokes"}, all required.
struct ImageMaskDrawing {
  // The source picture the mask belongs to.
  ReferenceAssetID sourceID;
  // The pixel size of that source picture.
  PixelDimensions dimensions;
  // In drawing order.
  std::vector<ImageMaskStroke> strokes;

  // The one message of every invalid drawing; no detail of which stroke or point failed is given.
  static constexpr std::string_view invalidMessage = "The mask drawing is invalid. Draw it again.";

  // Throws `GenerationValidationError` with the single issue (`editMode`, `invalidMessage`)
  // unless: width and height are above 0 and width × height fits in a signed 64-bit integer;
  // and every stroke has a valid width and at least one point (eraser strokes too), and every
  // point valid coordinates. An empty stroke list passes.
  static void validatedDimensions(std::int64_t width, std::int64_t height, const std::vector<ImageMaskStroke>& strokes);
  // The same check over this drawing's own dimensions and strokes.
  void validate() const;

  // At least one painting stroke (not an eraser) with at least one point. A drawing without one
  // marks no area.
  bool hasPaintedArea() const;

  bool operator==(const ImageMaskDrawing&) const = default;

  static ImageMaskDrawing fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
