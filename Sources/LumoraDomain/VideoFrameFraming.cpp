#include "LumoraDomain/VideoFrameFraming.h"

#include <algorithm>
#include <cmath>

#include "LumoraDomain/VideoFailure.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

const VideoFrameFraming VideoFrameFraming::centered{};

namespace {

bool isUnitPosition(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

}  // namespace

void VideoFrameFraming::validate() const {
  if (!(std::isfinite(scale) && scale >= 1) || !isUnitPosition(horizontal) || !isUnitPosition(vertical)) {
    throw VideoFailure("Frame scale must be at least 1 and position must be between 0 and 1.");
  }
}

VideoFrameFraming::Rect VideoFrameFraming::drawingRect(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                                       std::int64_t canvasWidth, std::int64_t canvasHeight) const {
  validate();
  if (sourceWidth < 1 || sourceHeight < 1 || canvasWidth < 1 || canvasHeight < 1) {
    throw VideoFailure("Invalid frame or canvas dimensions.");
  }
  const double sw = static_cast<double>(sourceWidth);
  const double sh = static_cast<double>(sourceHeight);
  const double cw = static_cast<double>(canvasWidth);
  const double ch = static_cast<double>(canvasHeight);
  const double fill = std::max(cw / sw, ch / sh);
  const double s = scale * fill;
  Rect rect;
  rect.width = s * sw;
  rect.height = s * sh;
  rect.x = horizontal * (cw - rect.width);
  rect.y = vertical * (ch - rect.height);
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height)) {
    throw VideoFailure("Frame scale exceeds the supported drawing geometry.");
  }
  return rect;
}

VideoFrameFraming VideoFrameFraming::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return VideoFrameFraming{r.required<double>("scale"), r.required<double>("horizontal"), r.required<double>("vertical")};
}

Value VideoFrameFraming::toJson() const {
  return KeyedWriter().required("scale", scale).required("horizontal", horizontal).required("vertical", vertical).take();
}

}  // namespace LumoraDomain
