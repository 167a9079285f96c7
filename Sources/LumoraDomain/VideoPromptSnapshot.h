#pragma once
// A prompt with the direction that produced it, kept before the prompt is replaced (for example by
// an enhanced text) so that undo can put both back.
#include <optional>
#include <string>

#include "LumoraDomain/VideoDirection.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct VideoPromptSnapshot {
  std::string prompt;
  std::optional<VideoDirection> direction;

  VideoPromptSnapshot() = default;
  // Keeps `direction` only when it is bound to `prompt`. Decoding keeps whatever was stored.
  VideoPromptSnapshot(std::string prompt, std::optional<VideoDirection> direction);

  // Prompts byte for byte; directions both absent or equal.
  bool operator==(const VideoPromptSnapshot& other) const;

  static VideoPromptSnapshot fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
