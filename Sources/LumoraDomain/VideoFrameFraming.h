#pragma once
// How a first or last source picture is scaled and placed on the video canvas.
#include <cstdint>

#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct VideoFrameFraming {
  // Magnification over the size that just covers the canvas (1 just covers it).
  double scale = 1;
  // Where the picture sits within its overflow along each axis: 0 near edge, 1 far edge, 0.5 centred.
  double horizontal = 0.5;
  double vertical = 0.5;

  static const VideoFrameFraming centered;

  // Where the picture lands on the canvas: offsets of its origin (never positive) and its size.
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
  };

  // Throws `VideoFailure` unless the scale is finite and at least 1 and both positions are
  // finite and within 0...1.
  void validate() const;
  // The picture's rectangle on the canvas. Throws `VideoFailure` for an invalid framing (checked
  // first), a size below 1, or a rectangle that does not fit a double.
  Rect drawingRect(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t canvasWidth,
                   std::int64_t canvasHeight) const;

  bool operator==(const VideoFrameFraming&) const = default;

  static VideoFrameFraming fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
