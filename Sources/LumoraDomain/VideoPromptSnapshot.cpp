#include "LumoraDomain/VideoPromptSnapshot.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

VideoPromptSnapshot::VideoPromptSnapshot(std::string prompt, std::optional<VideoDirection> direction)
    : prompt(std::move(prompt)) {
  if (direction && direction->isBound(this->prompt)) this->direction = std::move(direction);
}

bool VideoPromptSnapshot::operator==(const VideoPromptSnapshot& other) const {
  return Platform::Text::exactTextMatch(prompt, other.prompt) && direction == other.direction;
}

VideoPromptSnapshot VideoPromptSnapshot::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  VideoPromptSnapshot snapshot;
  snapshot.prompt = r.required<std::string>("prompt");
  snapshot.direction = r.optional<VideoDirection>("direction");
  return snapshot;
}

Value VideoPromptSnapshot::toJson() const {
  return KeyedWriter().required("prompt", prompt).optional("direction", direction).take();
}

}  // namespace LumoraDomain
