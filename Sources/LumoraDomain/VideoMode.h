#pragma once
// What a video request makes (its mode) and at which of the two supported output sizes.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class VideoMode { textToAudioVideo, firstFrameToAudioVideo, firstLastFrameToAudioVideo };
LUMORA_RAW_ENUM(VideoMode, {VideoMode::textToAudioVideo, "textToAudioVideo"},
                {VideoMode::firstFrameToAudioVideo, "firstFrameToAudioVideo"},
                {VideoMode::firstLastFrameToAudioVideo, "firstLastFrameToAudioVideo"})

// "Text to Video", "Image to Video" or "First and Last Frame".
std::string_view title(VideoMode mode);
// The name of the symbol image that stands for the mode.
std::string_view symbolName(VideoMode mode);

enum class VideoResolution { landscape, portrait };
LUMORA_RAW_ENUM(VideoResolution, {VideoResolution::landscape, "landscape"}, {VideoResolution::portrait, "portrait"})

std::int64_t width(VideoResolution resolution);
std::int64_t height(VideoResolution resolution);
// "832 × 480" (with U+00D7).
std::string displayLabel(VideoResolution resolution);

}  // namespace LumoraDomain
