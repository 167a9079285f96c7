#pragma once
// How views learn about changes of the store. Every observed field of `StudioStore` reports a
// read when read and a will-change/did-change bracket when assigned (only when the value changes,
// except where the store says "always"). The UI layer subscribes and redraws; tests count.
#include <cstddef>
#include <functional>
#include <map>

namespace LumoraPresentation {

enum class StudioField {
  draft, seedEntryIsValid, sizeEntryFailures, imageStudioIsActive, storageState, imageWorkPauseReason, readiness,
  generation, capturedRequest, selectedRenderID, history, assistant, presentationItem, feedback, maskIsSaving,
  maskEditorVisible, maskBrushWidth, maskToolIsEraser, queuedEditMode, pendingCloudReferences, upscaleRecoverySource,
  expansionEnabled, expansionStage, draftUndo, draftUndoIsPictureChange, deletionUndo
};

class ObservationRegistrar {
 public:
  enum class Event { read, willChange, didChange };
  using Observer = std::function<void(StudioField, Event)>;

  // Observers are called synchronously on the main thread, in subscription order.
  std::size_t addObserver(Observer observer) {
    observers_.emplace(++lastToken_, std::move(observer));
    return lastToken_;
  }
  void removeObserver(std::size_t token) { observers_.erase(token); }

  void access(StudioField field) const { notify(field, Event::read); }
  void willChange(StudioField field) const { notify(field, Event::willChange); }
  void didChange(StudioField field) const { notify(field, Event::didChange); }

 private:
  void notify(StudioField field, Event event) const {
    if (observers_.empty()) return;
    auto snapshot = observers_;  // an observer may unsubscribe while being told
    for (auto& [token, observer] : snapshot) observer(field, event);
  }
  std::map<std::size_t, Observer> observers_;
  std::size_t lastToken_ = 0;
};

}  // namespace LumoraPresentation
