#include "LumoraDomain/VideoMode.h"

namespace LumoraDomain {

std::string_view title(VideoMode mode) {
  switch (mode) {
    case VideoMode::textToAudioVideo: return "Text to Video";
    case VideoMode::firstFrameToAudioVideo: return "Image to Video";
    case VideoMode::firstLastFrameToAudioVideo: return "First and Last Frame";
  }
  return {};
}

std::string_view symbolName(VideoMode mode) {
  switch (mode) {
    case VideoMode::textToAudioVideo: return "text.bubble";
    case VideoMode::firstFrameToAudioVideo: return "photo";
    case VideoMode::firstLastFrameToAudioVideo: return "photo.on.rectangle";
  }
  return {};
}

std::int64_t width(VideoResolution resolution) { return resolution == VideoResolution::landscape ? 832 : 480; }

std::int64_t height(VideoResolution resolution) { return resolution == VideoResolution::landscape ? 480 : 832; }

std::string displayLabel(VideoResolution resolution) {
  return std::to_string(width(resolution)) + " \xC3\x97 " + std::to_string(height(resolution));
}

}  // namespace LumoraDomain
