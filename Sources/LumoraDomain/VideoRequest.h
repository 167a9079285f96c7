#pragma once
// A video the user asked for, fixed and validated. The video engine accepts exactly one output
// contract: 832 × 480 or 480 × 832, 124 to 244 frames, 4 steps, no reference pictures, and
// synchronised audio with video. Texts compare as ordinary text (canonically equivalent texts
// are equal).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraCore/LumoraClosedRange.h"
#include "LumoraDomain/VideoFrameFraming.h"
#include "LumoraDomain/VideoMode.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct VideoRequest {
  std::string id;  // a UUID in text form
  VideoMode mode = VideoMode::textToAudioVideo;
  std::string prompt;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  std::uint64_t seed = 0;
  std::int64_t steps = 0;
  std::optional<std::string> firstFrame;  // file paths of the attached pictures
  std::optional<std::string> lastFrame;
  std::optional<VideoFrameFraming> firstFrameFraming;
  std::optional<VideoFrameFraming> lastFrameFraming;
  std::vector<std::string> references;
  std::string outputKind;

  static constexpr std::int64_t contractSteps = 4;
  static constexpr LumoraCore::LumoraClosedRange contractFrames{124, 244};
  static constexpr std::string_view synchronizedAudioVideo = "synchronizedAudioVideo";

  // A request with a fresh identity, the prompt trimmed, 4 steps, no references and the
  // synchronised output; throws `VideoFailure` when it does not validate.
  static VideoRequest make(VideoMode mode, std::string_view prompt, std::int64_t width, std::int64_t height,
                           std::int64_t frames, std::uint64_t seed, std::optional<std::string> firstFrame,
                           std::optional<std::string> lastFrame, std::optional<VideoFrameFraming> firstFrameFraming,
                           std::optional<VideoFrameFraming> lastFrameFraming);

  // Throws the first failing check as `VideoFailure`: identity and prompt, output contract,
  // framings, framings without frames, then the frames the mode needs.
  void validate() const;

  bool operator==(const VideoRequest& other) const;

  // Reading does not validate.
  static VideoRequest fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
