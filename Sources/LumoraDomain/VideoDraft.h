#pragma once
// The video the user is editing. The draft enforces nothing: any frame count, any seed text and
// frames that do not suit the mode are kept; `makeRequest()` is where they are checked. Its
// texts compare byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "LumoraCore/LumoraClosedRange.h"
#include "LumoraDomain/VideoDirection.h"
#include "LumoraDomain/VideoFrameFraming.h"
#include "LumoraDomain/VideoMode.h"
#include "LumoraDomain/VideoPromptSnapshot.h"
#include "LumoraDomain/VideoRequest.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct VideoDraft {
  VideoMode mode = VideoMode::textToAudioVideo;
  std::string prompt;
  VideoResolution resolution = VideoResolution::landscape;
  std::int64_t frames = 124;
  std::string seed = "13";  // as typed
  std::optional<std::string> firstFrame;
  std::optional<std::string> lastFrame;
  std::optional<VideoFrameFraming> firstFrameFraming;
  std::optional<VideoFrameFraming> lastFrameFraming;
  std::optional<VideoDirection> direction;

  // The frame counts the studio accepts; the request check uses the same bounds.
  static constexpr LumoraCore::LumoraClosedRange frameRange = VideoRequest::contractFrames;

  // A validated request with a fresh identity; throws `VideoFailure` ("Enter a UInt64 seed."
  // comes before every other check). The draft's direction does not enter the request.
  VideoRequest makeRequest() const;

  // A seed as typed: "+"? digits, or "-" followed by zeros only; nothing trimmed, at most
  // 18446744073709551615. Anything else gives no value.
  static std::optional<std::uint64_t> parseSeed(std::string_view text);

  // ---- Prompt and direction editing. Each edit changes only `prompt` and `direction`.

  // The direction when it is bound to the prompt.
  std::optional<VideoDirection> boundDirection() const;
  // The prompt with its bound direction.
  VideoPromptSnapshot promptSnapshot() const;
  // Restores prompt and direction, then drops the direction unless it is bound.
  void setPromptSnapshot(const VideoPromptSnapshot& snapshot);
  void dropUnboundDirection();
  // Sets the prompt and removes the direction.
  void replacePrompt(std::string prompt);
  // The single prompt field's edit; a byte-identical prompt changes nothing.
  void setPrompt(std::string prompt);
  // The automatic/manual switch: the prompt becomes the auto prompt or the composed parts.
  void setDirectionMode(VideoDirectionMode mode);
  // An edit of one direction part: the direction turns manual and authored.
  void setDirectionText(std::string text, VideoDirectionField field);

  // Mode, resolution and frames; texts byte for byte; framings and directions both absent or equal.
  bool operator==(const VideoDraft& other) const;

  static VideoDraft fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
