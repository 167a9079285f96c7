#include "LumoraDomain/VideoRequest.h"

#include "LumoraDomain/VideoFailure.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

VideoRequest VideoRequest::make(VideoMode mode, std::string_view prompt, std::int64_t width, std::int64_t height,
                                std::int64_t frames, std::uint64_t seed, std::optional<std::string> firstFrame,
                                std::optional<std::string> lastFrame, std::optional<VideoFrameFraming> firstFrameFraming,
                                std::optional<VideoFrameFraming> lastFrameFraming) {
  VideoRequest request;
  request.id = Platform::UUID::random().uuidString();
  request.mode = mode;
  request.prompt = Platform::Text::trimmed(prompt);
  request.width = width;
  request.height = height;
  request.frames = frames;
  request.seed = seed;
  request.steps = contractSteps;
  request.firstFrame = std::move(firstFrame);
  request.lastFrame = std::move(lastFrame);
  request.firstFrameFraming = firstFrameFraming;
  request.lastFrameFraming = lastFrameFraming;
  request.outputKind = std::string(synchronizedAudioVideo);
  request.validate();
  return request;
}

void VideoRequest::validate() const {
  if (!Platform::UUID::parse(id) || Platform::Text::isBlank(prompt)) {
    throw VideoFailure("Enter a description with a valid request identity.");
  }
  const bool supportedSize = (width == 832 && height == 480) || (width == 480 && height == 832);
  if (!supportedSize || !contractFrames.contains(frames) || steps != contractSteps || !references.empty() ||
      !Platform::Text::equal(outputKind, synchronizedAudioVideo)) {
    throw VideoFailure("Unsupported video request geometry or output contract.");
  }
  if (firstFrameFraming) firstFrameFraming->validate();
  if (lastFrameFraming) lastFrameFraming->validate();
  if ((firstFrameFraming && !firstFrame) || (lastFrameFraming && !lastFrame)) {
    throw VideoFailure("Frame adjustment has no attached frame.");
  }
  switch (mode) {
    case VideoMode::textToAudioVideo:
      if (firstFrame || lastFrame) throw VideoFailure("Text to Video takes no frames.");
      break;
    case VideoMode::firstFrameToAudioVideo:
      if (!firstFrame || lastFrame) throw VideoFailure("Select one first frame.");
      break;
    case VideoMode::firstLastFrameToAudioVideo:
      if (!firstFrame || !lastFrame) throw VideoFailure("Select both frames.");
      break;
  }
}

bool VideoRequest::operator==(const VideoRequest& other) const {
  if (references.size() != other.references.size()) return false;
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (!Platform::Text::equal(references[i], other.references[i])) return false;
  }
  return Platform::Text::equal(id, other.id) && mode == other.mode && Platform::Text::equal(prompt, other.prompt) &&
         width == other.width && height == other.height && frames == other.frames && seed == other.seed &&
         steps == other.steps && Platform::Text::equalOptional(firstFrame, other.firstFrame) && Platform::Text::equalOptional(lastFrame, other.lastFrame) &&
         firstFrameFraming == other.firstFrameFraming && lastFrameFraming == other.lastFrameFraming &&
         Platform::Text::equal(outputKind, other.outputKind);
}

VideoRequest VideoRequest::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  VideoRequest request;
  request.id = r.required<std::string>("id");
  request.mode = r.required<VideoMode>("mode");
  request.prompt = r.required<std::string>("prompt");
  request.width = r.required<std::int64_t>("width");
  request.height = r.required<std::int64_t>("height");
  request.frames = r.required<std::int64_t>("frames");
  request.seed = r.required<std::uint64_t>("seed");
  request.steps = r.required<std::int64_t>("steps");
  request.firstFrame = r.optional<std::string>("firstFrame");
  request.lastFrame = r.optional<std::string>("lastFrame");
  request.firstFrameFraming = r.optional<VideoFrameFraming>("firstFrameFraming");
  request.lastFrameFraming = r.optional<VideoFrameFraming>("lastFrameFraming");
  request.references = r.required<std::vector<std::string>>("references");
  request.outputKind = r.required<std::string>("outputKind");
  return request;
}

Value VideoRequest::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("mode", mode)
      .required("prompt", prompt)
      .required("width", width)
      .required("height", height)
      .required("frames", frames)
      .required("seed", seed)
      .required("steps", steps)
      .optional("firstFrame", firstFrame)
      .optional("lastFrame", lastFrame)
      .optional("firstFrameFraming", firstFrameFraming)
      .optional("lastFrameFraming", lastFrameFraming)
      .required("references", references)
      .required("outputKind", outputKind)
      .take();
}

}  // namespace LumoraDomain
