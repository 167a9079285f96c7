// The draft's prompt and direction edits. Each edit leaves the prompt equal to what the
// direction produces and re-binds the direction to it. A stored direction that no longer belongs
// to the prompt is never edited further: the next edit starts from a fresh one.
#include "LumoraDomain/VideoDraft.h"
#include "Platform/Foundation/Text.h"

namespace LumoraDomain {

namespace {

// The direction an edit starts from.
VideoDirection baseDirection(const VideoDraft& draft) {
  if (auto bound = draft.boundDirection()) return *bound;
  return VideoDirection(draft.prompt);
}

}  // namespace

std::optional<VideoDirection> VideoDraft::boundDirection() const {
  if (direction && direction->isBound(prompt)) return direction;
  return std::nullopt;
}

VideoPromptSnapshot VideoDraft::promptSnapshot() const { return VideoPromptSnapshot(prompt, direction); }

void VideoDraft::setPromptSnapshot(const VideoPromptSnapshot& snapshot) {
  prompt = snapshot.prompt;
  direction = snapshot.direction;
  dropUnboundDirection();
}

void VideoDraft::dropUnboundDirection() {
  if (direction && !direction->isBound(prompt)) direction.reset();
}

void VideoDraft::replacePrompt(std::string newPrompt) {
  prompt = std::move(newPrompt);
  direction.reset();
}

void VideoDraft::setPrompt(std::string newPrompt) {
  if (Platform::Text::exactTextMatch(newPrompt, prompt)) return;
  VideoDirection base = baseDirection(*this);
  const bool authored = base.hasAuthoredManual();
  VideoDirection next = base;
  next.mode = VideoDirectionMode::automatic;
  next.autoPrompt = newPrompt;
  // Until the parts were authored, the scene mirrors the single prompt field.
  if (!authored) next.scene = newPrompt;
  next.boundPrompt = newPrompt;
  next.authoredManual = authored;
  direction = std::move(next);
  prompt = std::move(newPrompt);
}

void VideoDraft::setDirectionMode(VideoDirectionMode newMode) {
  VideoDirection next = baseDirection(*this);
  const bool authored = next.hasAuthoredManual();
  std::string text = newMode == VideoDirectionMode::manual ? next.composedManualText() : next.autoPrompt;
  next.mode = newMode;
  next.boundPrompt = text;
  next.authoredManual = authored;
  direction = std::move(next);
  prompt = std::move(text);
}

void VideoDraft::setDirectionText(std::string text, VideoDirectionField field) {
  VideoDirection next = baseDirection(*this);
  next.text(field) = std::move(text);
  next.mode = VideoDirectionMode::manual;
  next.authoredManual = true;
  next.boundPrompt = next.composedManualText();
  prompt = next.boundPrompt;
  direction = std::move(next);
}

}  // namespace LumoraDomain
