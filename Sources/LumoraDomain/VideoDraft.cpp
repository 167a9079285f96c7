#include "LumoraDomain/VideoDraft.h"

#include <limits>

#include "LumoraDomain/VideoFailure.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

bool samePath(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || Platform::Text::exactTextMatch(*a, *b);
}

}  // namespace

std::optional<std::uint64_t> VideoDraft::parseSeed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // An unsigned value may carry a minus sign only when it is zero.
  if (negative && value != 0) return std::nullopt;
  return value;
}

VideoRequest VideoDraft::makeRequest() const {
  auto parsedSeed = parseSeed(seed);
  if (!parsedSeed) throw VideoFailure("Enter a UInt64 seed.");
  return VideoRequest::make(mode, prompt, width(resolution), height(resolution), frames, *parsedSeed, firstFrame,
                            lastFrame, firstFrameFraming, lastFrameFraming);
}

bool VideoDraft::operator==(const VideoDraft& other) const {
  return mode == other.mode && resolution == other.resolution && frames == other.frames &&
         Platform::Text::exactTextMatch(prompt, other.prompt) && Platform::Text::exactTextMatch(seed, other.seed) &&
         samePath(firstFrame, other.firstFrame) && samePath(lastFrame, other.lastFrame) &&
         firstFrameFraming == other.firstFrameFraming && lastFrameFraming == other.lastFrameFraming &&
         direction == other.direction;
}

VideoDraft VideoDraft::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  VideoDraft draft;
  draft.mode = r.required<VideoMode>("mode");
  draft.prompt = r.required<std::string>("prompt");
  draft.resolution = r.required<VideoResolution>("resolution");
  draft.frames = r.required<std::int64_t>("frames");
  draft.seed = r.required<std::string>("seed");
  draft.firstFrame = r.optional<std::string>("firstFrame");
  draft.lastFrame = r.optional<std::string>("lastFrame");
  draft.firstFrameFraming = r.optional<VideoFrameFraming>("firstFrameFraming");
  draft.lastFrameFraming = r.optional<VideoFrameFraming>("lastFrameFraming");
  draft.direction = r.optional<VideoDirection>("direction");
  return draft;
}

Value VideoDraft::toJson() const {
  return KeyedWriter()
      .required("mode", mode)
      .required("prompt", prompt)
      .required("resolution", resolution)
      .required("frames", frames)
      .required("seed", seed)
      .optional("firstFrame", firstFrame)
      .optional("lastFrame", lastFrame)
      .optional("firstFrameFraming", firstFrameFraming)
      .optional("lastFrameFraming", lastFrameFraming)
      .optional("direction", direction)
      .take();
}

}  // namespace LumoraDomain
