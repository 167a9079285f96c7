#include "LumoraDomain/ImageMaskDrawing.h"

#include <cmath>
#include <string>

#include "LumoraDomain/GenerationValidationError.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

// Also false for NaN.
bool isUnitCoordinate(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

[[noreturn]] void throwInvalidDrawing() {
  throw GenerationValidationError(GenerationField::editMode, std::string(ImageMaskDrawing::invalidMessage));
}

}  // namespace

ImageMaskPoint ImageMaskPoint::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  return {reader.required<double>("x"), reader.required<double>("y")};
}

Value ImageMaskPoint::toJson() const { return KeyedWriter().required("x", x).required("y", y).take(); }

ImageMaskStroke ImageMaskStroke::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  return {reader.required<std::vector<ImageMaskPoint>>("points"), reader.required<double>("width"),
          reader.required<bool>("erases")};
}

Value ImageMaskStroke::toJson() const {
  return KeyedWriter().required("points", points).required("width", width).required("erases", erases).take();
}

void ImageMaskDrawing::validatedDimensions(std::int64_t width, std::int64_t height,
                                           const std::vector<ImageMaskStroke>& strokes) {
  std::int64_t area = 0;
  if (width <= 0 || height <= 0 || __builtin_mul_overflow(width, height, &area)) throwInvalidDrawing();
  for (const ImageMaskStroke& stroke : strokes) {
    if (!std::isfinite(stroke.width) || !(stroke.width > 0.0) || stroke.width > 1.0) throwInvalidDrawing();
    if (stroke.points.empty()) throwInvalidDrawing();
    for (const ImageMaskPoint& point : stroke.points) {
      if (!isUnitCoordinate(point.x) || !isUnitCoordinate(point.y)) throwInvalidDrawing();
    }
  }
}

void ImageMaskDrawing::validate() const { validatedDimensions(dimensions.width, dimensions.height, strokes); }

bool ImageMaskDrawing::hasPaintedArea() const {
  for (const ImageMaskStroke& stroke : strokes) {
    if (!stroke.erases && !stroke.points.empty()) return true;
  }
  return false;
}

ImageMaskDrawing ImageMaskDrawing::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  return {reader.required<ReferenceAssetID>("sourceID"), reader.required<PixelDimensions>("dimensions"),
          reader.required<std::vector<ImageMaskStroke>>("strokes")};
}

Value ImageMaskDrawing::toJson() const {
  return KeyedWriter()
      .required("sourceID", sourceID)
      .required("dimensions", dimensions)
      .required("strokes", strokes)
      .take();
}

}  // namespace LumoraDomain
