#pragma once
// The two ways of writing a video prompt: typed directly (auto), or composed from four labelled
// parts (manual). A direction remembers the prompt it last produced (`boundPrompt`) so its
// owners can tell whether a prompt still belongs to it. Texts compare byte for byte.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class VideoDirectionMode { automatic, manual };
LUMORA_RAW_ENUM(VideoDirectionMode, {VideoDirectionMode::automatic, "auto"}, {VideoDirectionMode::manual, "manual"})

// One manual part. Its text form lives in memory only.
enum class VideoDirectionField { scene, motion, dialogue, sound };
LUMORA_RAW_ENUM(VideoDirectionField, {VideoDirectionField::scene, "scene"}, {VideoDirectionField::motion, "motion"},
                {VideoDirectionField::dialogue, "dialogue"}, {VideoDirectionField::sound, "sound"})

struct VideoDirection {
  VideoDirectionMode mode = VideoDirectionMode::automatic;
  std::string autoPrompt;
  // The manual parts, exactly as typed.
  std::string scene;
  std::string motion;
  std::string dialogue;
  std::string sound;
  std::string boundPrompt;
  // Absent in directions stored before it existed; `hasAuthoredManual()` derives a value then.
  std::optional<bool> authoredManual;

  VideoDirection() = default;
  // Auto mode with `autoPrompt`, `scene` and `boundPrompt` set to `prompt`; not authored.
  explicit VideoDirection(std::string prompt);

  std::string& text(VideoDirectionField field);
  const std::string& text(VideoDirectionField field) const;
  // The scene, then "Motion:", "Dialogue:" and "Sound:" blocks for the parts that are not blank,
  // joined by blank lines.
  std::string composedManualText() const;
  // `autoPrompt` in auto mode, `composedManualText()` in manual mode.
  std::string effectiveText() const;
  // `prompt` and the direction's own text both match `boundPrompt` byte for byte.
  bool isBound(std::string_view prompt) const;
  bool hasAuthoredManual() const;

  // Mode, the six texts byte for byte, and the effective authored flags.
  bool operator==(const VideoDirection& other) const;

  static VideoDirection fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
