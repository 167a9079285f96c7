#include "LumoraDomain/VideoDirection.h"

#include <utility>

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;
using Platform::Text::exactTextMatch;

VideoDirection::VideoDirection(std::string prompt)
    : mode(VideoDirectionMode::automatic),
      autoPrompt(prompt),
      scene(prompt),
      boundPrompt(std::move(prompt)),
      authoredManual(false) {}

std::string& VideoDirection::text(VideoDirectionField field) {
  switch (field) {
    case VideoDirectionField::scene: return scene;
    case VideoDirectionField::motion: return motion;
    case VideoDirectionField::dialogue: return dialogue;
    case VideoDirectionField::sound: return sound;
  }
  return scene;
}

const std::string& VideoDirection::text(VideoDirectionField field) const {
  return const_cast<VideoDirection*>(this)->text(field);
}

std::string VideoDirection::composedManualText() const {
  // The scene always leads, even when it is empty.
  std::string composed = scene;
  const std::pair<const char*, const std::string*> blocks[] = {
      {"Motion", &motion}, {"Dialogue", &dialogue}, {"Sound", &sound}};
  for (const auto& [label, part] : blocks) {
    if (Platform::Text::isBlank(*part)) continue;
    composed += "\n\n";
    composed += label;
    composed += ":\n";
    composed += *part;
  }
  return composed;
}

std::string VideoDirection::effectiveText() const {
  return mode == VideoDirectionMode::automatic ? autoPrompt : composedManualText();
}

bool VideoDirection::isBound(std::string_view prompt) const {
  return exactTextMatch(prompt, boundPrompt) && exactTextMatch(effectiveText(), boundPrompt);
}

bool VideoDirection::hasAuthoredManual() const {
  if (authoredManual) return *authoredManual;
  if (mode == VideoDirectionMode::manual) return true;
  // Spaces count as content here: only untouched parts make an unauthored direction.
  return !(exactTextMatch(scene, autoPrompt) && motion.empty() && dialogue.empty() && sound.empty());
}

bool VideoDirection::operator==(const VideoDirection& other) const {
  return mode == other.mode && exactTextMatch(autoPrompt, other.autoPrompt) && exactTextMatch(scene, other.scene) &&
         exactTextMatch(motion, other.motion) && exactTextMatch(dialogue, other.dialogue) &&
         exactTextMatch(sound, other.sound) && exactTextMatch(boundPrompt, other.boundPrompt) &&
         hasAuthoredManual() == other.hasAuthoredManual();
}

VideoDirection VideoDirection::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  VideoDirection d;
  d.mode = r.required<VideoDirectionMode>("mode");
  d.autoPrompt = r.required<std::string>("autoPrompt");
  d.scene = r.required<std::string>("scene");
  d.motion = r.required<std::string>("motion");
  d.dialogue = r.required<std::string>("dialogue");
  d.sound = r.required<std::string>("sound");
  d.boundPrompt = r.required<std::string>("boundPrompt");
  d.authoredManual = r.optional<bool>("authoredManual");
  return d;
}

Value VideoDirection::toJson() const {
  return KeyedWriter()
      .required("mode", mode)
      .required("autoPrompt", autoPrompt)
      .required("scene", scene)
      .required("motion", motion)
      .required("dialogue", dialogue)
      .required("sound", sound)
      .required("boundPrompt", boundPrompt)
      .optional("authoredManual", authoredManual)
      .take();
}

}  // namespace LumoraDomain
