#include "LumoraPresentation/StudioStore.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unistd.h>

#include "LumoraCore/Error.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Log/Log.h"
#include "LumoraDomain/ImageEngineKind.h"
#include "LumoraDomain/VideoFailure.h"
#include "LumoraCore/OnWorker.h"
#include "LumoraPresentation/ExpansionAcceptance.h"
#include "LumoraPresentation/StudioAction.h"

namespace LumoraPresentation {

using LumoraCore::Async;
using LumoraDomain::GenerationDraft;
using LumoraDomain::GenerationRequest;
using LumoraDomain::ReferenceAssetDescriptor;
using LumoraDomain::RenderRecord;

namespace {

constexpr std::size_t ledgerBound = 64;

template <class Map>
void boundBeforeInsert(Map& map) {
  if (map.size() >= ledgerBound) map.clear();
}

std::string sixDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

std::string describe(const std::exception& error) { return error.what(); }

bool samePictureInputs(const GenerationDraft& a, const GenerationDraft& b) {
  return a.editSource == b.editSource && a.inpaintMaskAsset == b.inpaintMaskAsset &&
         a.styleReferences == b.styleReferences;
}

Async<void> runWithStore(std::weak_ptr<StudioStore> weak,
                         std::function<Async<void>(std::shared_ptr<StudioStore>)> body) {
  auto store = weak.lock();
  if (!store) co_return;
  co_await body(store);
}

}  // namespace

// First come, first served: the holder runs; the others wait in arrival order.
struct StudioStore::DraftTurn {
  bool busy = false;
  std::deque<LumoraCore::Waker> waiting;

  struct Acquire {
    DraftTurn* turn;
    bool await_ready() {
      if (turn->busy) return false;
      turn->busy = true;
      return true;
    }
    template <LumoraCore::detail::TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
      turn->waiting.emplace_back(h.promise().task->weak_from_this(), h);
    }
    void await_resume() const noexcept {}
  };
  Acquire acquire() { return Acquire{this}; }
  // Hands the turn to the longest waiter, or frees it.
  void release() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    auto next = std::move(waiting.front());
    waiting.pop_front();
    next.wake();
  }
};

std::shared_ptr<StudioStore> StudioStore::make(GenerationDraft draft, std::shared_ptr<StudioServices> services,
                                               std::shared_ptr<LumoraCore::MainExecutor> main,
                                               std::shared_ptr<UserSettings> settings) {
  return std::shared_ptr<StudioStore>(
      new StudioStore(std::move(draft), std::move(services), std::move(main), std::move(settings)));
}

StudioStore::StudioStore(GenerationDraft draft, std::shared_ptr<StudioServices> services,
                         std::shared_ptr<LumoraCore::MainExecutor> main, std::shared_ptr<UserSettings> settings)
    : services_(std::move(services)), main_(std::move(main)), settings_(std::move(settings)),
      draftTurn_(std::make_shared<DraftTurn>()), importTurn_(std::make_shared<DraftTurn>()), draft_(std::move(draft)) {
  if (!services_ || main_.expired()) throw LumoraCore::Error("StudioStore needs its services and a main executor");
  if (!settings_) settings_ = std::make_shared<InMemoryUserSettings>();
  ledgerSink_ = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  if (auto stored = settings_->boolValue(expansionSettingKey)) setExpansionEnabled(*stored);
}

StudioStore::~StudioStore() {
  generationTask.cancel();
  assistantTask.cancel();
  expansionPrefetchTask.cancel();
  conditioningPreparationTask.cancel();
}

// ----- Observed fields with their own rules -----

void StudioStore::setDraft(GenerationDraft value) { assign(StudioField::draft, draft_, std::move(value)); }

void StudioStore::modifyDraft(const std::function<void(GenerationDraft&)>& edit) {
  registrar_.access(StudioField::draft);
  registrar_.willChange(StudioField::draft);
  edit(draft_);
  registrar_.didChange(StudioField::draft);
}

void StudioStore::setStorageState(StudioStorageState value) {
  registrar_.willChange(StudioField::storageState);
  storageState_ = std::move(value);
  registrar_.didChange(StudioField::storageState);
}

void StudioStore::setCapturedRequest(std::optional<GenerationRequest> value) {
  const bool changes = capturedRequest_ != value;
  if (changes) registrar_.willChange(StudioField::capturedRequest);
  auto replaced = std::exchange(capturedRequest_, std::move(value));
  if (replaced) retireEditAssets(editAttachments(*replaced));
  if (changes) registrar_.didChange(StudioField::capturedRequest);
}

void StudioStore::setDraftUndo(std::optional<GenerationDraft> value) {
  const bool changes = draftUndo_ != value;
  if (changes) registrar_.willChange(StudioField::draftUndo);
  auto replaced = std::exchange(draftUndo_, std::move(value));
  if (replaced) {
    auto assets = replaced->allReferenceAssets();
    discardedUndoAssets.insert(discardedUndoAssets.end(), assets.begin(), assets.end());
  }
  if (changes) registrar_.didChange(StudioField::draftUndo);
}

void StudioStore::setDeletionUndo(std::vector<HistoryDeletion> value) {
  registrar_.willChange(StudioField::deletionUndo);
  auto replaced = std::exchange(deletionUndo_, std::move(value));
  for (const auto& entry : replaced) {
    if (!entry.record.effectiveRequest) continue;
    auto assets = editAttachments(*entry.record.effectiveRequest);
    discardedUndoAssets.insert(discardedUndoAssets.end(), assets.begin(), assets.end());
  }
  registrar_.didChange(StudioField::deletionUndo);
}

// ----- Settings -----

void StudioStore::setImageStudioActive(bool active, std::optional<std::string> unavailableReason) {
  assign(StudioField::imageStudioIsActive, imageStudioIsActive_, active);
  assign(StudioField::imageWorkPauseReason, imageWorkPauseReason_, std::move(unavailableReason));
}

void StudioStore::pauseImageWork(std::optional<std::string> reason) {
  assign(StudioField::imageWorkPauseReason, imageWorkPauseReason_, std::move(reason));
}

void StudioStore::setSizeEntryFailure(std::optional<std::string> failure, Platform::UUID owner) {
  registrar_.access(StudioField::sizeEntryFailures);
  registrar_.willChange(StudioField::sizeEntryFailures);
  if (failure) {
    sizeEntryFailures_[owner] = std::move(*failure);
  } else {
    sizeEntryFailures_.erase(owner);
  }
  registrar_.didChange(StudioField::sizeEntryFailures);
}

void StudioStore::setExpandBeforeGenerating(bool enabled) {
  if (expansionEnabled() == enabled) return;
  registrar_.willChange(StudioField::expansionEnabled);
  expansionEnabled_ = enabled;
  registrar_.didChange(StudioField::expansionEnabled);
  settings_->setBool(expansionSettingKey, enabled);
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  restartConditioningPreparation();
  setExpansionStage(std::nullopt);
  if (enabled) prefetchExpansion(draft());
}

// ----- Derived views -----

std::optional<RenderRecord> StudioStore::selectedRecord() const {
  const auto& selected = selectedRenderID();
  const auto& records = history();
  if (!selected) return std::nullopt;
  for (const auto& record : records) {
    if (record.id == *selected) return record;
  }
  return std::nullopt;
}

std::optional<std::string> StudioStore::imageWorkUnavailableReason() const {
  const auto& storage = storageState();
  if (storage.isLoading()) return std::string("Loading studio");
  if (auto failure = storage.failure()) return failure;
  if (const auto& pause = imageWorkPauseReason()) return pause;
  return modelWorkAvailability();
}

std::optional<std::string> StudioStore::imageOwnershipUnavailableReason() const {
  if (const auto& pause = imageWorkPauseReason()) return pause;
  return modelWorkAvailability();
}

std::optional<std::string> StudioStore::sizeEntryFailure() const {
  std::optional<std::string> first;
  for (const auto& [owner, text] : sizeEntryFailures()) {
    if (!first || text < *first) first = text;
  }
  return first;
}

bool StudioStore::defaultIsReadableFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::optional<std::string> StudioStore::maskEditingIssue() const {
  if (maskIsSaving()) return std::string("Saving mask.");
  const auto& current = draft();
  if (current.editMode != LumoraDomain::EditMode::inpaint) return std::nullopt;
  const auto capabilities = pictureCapabilities();
  if (capabilities && capabilities->maskInput == LumoraDomain::ImagePictureCapabilities::MaskInput::none) {
    return std::string("This model does not support mask editing.");
  }
  if (!current.editSource) return std::string("Choose a picture to edit.");
  if (!current.inpaintMaskAsset) return std::string("Draw a mask over the area to change.");
  const auto& source = current.editSource->pixelDimensions;
  const auto& mask = current.inpaintMaskAsset->pixelDimensions;
  if (!source || !mask || !(*source == *mask)) return std::string("The mask must match the source picture.");
  return std::nullopt;
}

std::optional<LumoraDomain::ImagePictureCapabilities> StudioStore::pictureCapabilities() const {
  const auto& current = draft();
  if (cloudIsSelected()) return cloudPictureCapabilities();
  return LumoraDomain::pictureCapabilities(current.imageEngine);
}

std::optional<std::string> StudioStore::upscaleUnavailableReason(const std::optional<RenderRecord>& record) const {
  if (auto reason = imageWorkUnavailableReason()) return reason;
  if (!imageStudioIsActive()) return std::string("Switch to Image studio.");
  if (generation().isActive() || assistant().isRefining()) return std::string("Another task is in progress.");
  if (!record) return std::string("Select a picture first.");
  if (record->derivation ||
      (record->effectiveRequest && record->effectiveRequest->upscaling() != LumoraDomain::OutputUpscaling::none)) {
    return std::string("This picture is already upscaled.");
  }
  if (!isReadableFile(record->outputAsset.rawValue)) {
    return "The saved picture is unavailable at " + record->outputAsset.rawValue;
  }
  if (!services_->resultUpscaling) return std::string("Result upscaling is unavailable.");
  try {
    return services_->resultUpscaling->unavailableReason();
  } catch (const std::exception& error) {
    return "Upscaler setup failed: " + describe(error);
  }
}

std::optional<double> StudioStore::observedAcceptanceToHistorySeconds(const LumoraDomain::RenderRecordID& id) const {
  auto it = acceptanceToHistoryDurations.find(id);
  if (it == acceptanceToHistoryDurations.end()) return std::nullopt;
  return it->second;
}

StudioDockState StudioStore::dockState() const {
  const auto& storage = storageState();
  const auto& state = generation();
  auto selectionOrEmpty = [this]() -> StudioDockState {
    if (const auto& selected = selectedRenderID()) return {StudioDockState::Success{*selected}};
    return {StudioDockState::Empty{}};
  };
  if (storage.isLoaded() || state.isActive()) {
    if (state.as<StudioGenerationState::Preparing>()) return {StudioDockState::Preparing{}};
    if (auto running = state.as<StudioGenerationState::Running>()) return {StudioDockState::Generating{running->progress}};
    if (auto cancelling = state.as<StudioGenerationState::Cancelling>()) {
      return {StudioDockState::Cancelling{cancelling->progress}};
    }
    if (auto failed = state.as<StudioGenerationState::Failed>()) {
      switch (failed->failure.recovery) {
        case StudioFailure::Recovery::retry: return {StudioDockState::RecoverableFailure{failed->failure}};
        case StudioFailure::Recovery::setup: return {StudioDockState::SetupFailure{failed->failure}};
        case StudioFailure::Recovery::none: return {StudioDockState::TerminalFailure{failed->failure}};
      }
    }
    if (state.as<StudioGenerationState::Completed>()) return selectionOrEmpty();
    // Idle.
    if (cloudIsSelected()) return selectionOrEmpty();
    const auto& current = readiness();
    if (current.as<StudioReadiness::Probing>()) return {StudioDockState::Probing{}};
    if (auto unsupported = current.as<StudioReadiness::Unsupported>()) {
      return {StudioDockState::TerminalFailure{
          StudioFailure(StudioFailure::Kind::service, unsupported->reason, std::nullopt, StudioFailure::Recovery::none)}};
    }
    if (current.as<StudioReadiness::Ready>()) return selectionOrEmpty();
    return {StudioDockState::SetupRequired{current.as<StudioReadiness::SetupRequired>()->report}};
  }
  if (auto failure = storage.failure()) {
    return {StudioDockState::TerminalFailure{
        StudioFailure(StudioFailure::Kind::service, *failure, std::nullopt, StudioFailure::Recovery::none)}};
  }
  return {StudioDockState::Probing{}};
}

// ----- Storage load, seed validity, description edits -----

Async<void> StudioStore::loadStorageIfNeeded() {
  auto self = shared_from_this();
  if (storageState_.isLoaded() || storageLoadStarted) co_return;
  storageLoadStarted = true;
  if (!storageState_.failure()) setStorageState(StudioStorageState::loading());

  std::optional<GenerationDraft> storedDraft;
  std::vector<RenderRecord> records;
  std::optional<std::string> failure;
  try {
    storedDraft = co_await services_->preferences->loadDraft();
    records = co_await services_->history->loadHistory();
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure) {
    setStorageState(StudioStorageState::failed(*failure));
    setReadiness(StudioReadiness::unsupported(*failure));
    expansionPrefetchTask.cancel();
    expansionPrefetchTask = {};
    discardPreparedConditioning();
    setPresentationItem(errorItem("Couldn’t Load Studio", *failure));
    storageLoadStarted = false;
    co_return;
  }
  if (storedDraft) setDraft(std::move(*storedDraft));
  std::optional<LumoraDomain::RenderRecordID> first;
  if (!records.empty()) first = records.front().id;
  setHistory(std::move(records));
  setSelectedRenderID(first);
  setStorageState(StudioStorageState::loaded());
  co_await refreshReadiness();
  prefetchExpansion(draft_);
  storageLoadStarted = false;
}

void StudioStore::setSeedEntryValid(bool valid, Platform::UUID editorID) {
  if (valid) {
    invalidSeedEditors.erase(editorID);
  } else {
    invalidSeedEditors.insert(editorID);
  }
  assign(StudioField::seedEntryIsValid, seedEntryIsValid_, invalidSeedEditors.empty());
}

void StudioStore::setVisualBrief(std::string text) {
  if (!storageState_.isLoaded()) return;
  if (text == draft_.visualBrief) return;
  invalidateBriefDerivedState();
  auto edited = draft_;
  edited.visualBrief = std::move(text);
  setDraft(std::move(edited));
  if (!(draftUndoIsPictureChange_ && draftUndo_)) setDraftUndo(std::nullopt);
  prefetchExpansion(draft_);
  spawnWeak([](std::shared_ptr<StudioStore> store) -> Async<void> {
    co_await store->updateDraft([](GenerationDraft&) {}, false);
  });
}

void StudioStore::invalidateBriefDerivedState() {
  cancelAssistant();
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  discardPreparedConditioning();
  refinementUndo.reset();
  if (draft_.effectiveBrief) {
    auto edited = draft_;
    edited.effectiveBrief.reset();
    setDraft(std::move(edited));
  }
  setExpansionStage(std::nullopt);
  expansionSuppressedBrief.reset();
}

// ----- Draft updates -----

Async<bool> StudioStore::updateDraft(std::function<void(GenerationDraft&)> edit, bool recordUndo,
                                     std::function<void()> afterSave) {
  auto self = shared_from_this();
  auto turn = draftTurn_;
  co_await turn->acquire();
  // The turn is released on every path before the readiness follow-up, which may suspend long.
  bool saved = false;
  bool pictureChange = false;
  try {
    if (storageState_.isLoaded()) {
      GenerationDraft before = draft();
      GenerationDraft after = before;
      edit(after);
      bool stale = false;
      if (!samePictureInputs(before, after)) {
        pictureChange = true;
        stale = true;
      } else if (before.editMode != after.editMode || before.imageEngine != after.imageEngine ||
                 before.activeControls().width != after.activeControls().width ||
                 before.activeControls().height != after.activeControls().height) {
        stale = true;
      }
      if (stale) after.effectiveBrief.reset();
      std::optional<std::string> saveError;
      try {
        co_await services_->preferences->saveDraft(after);
      } catch (const std::exception& error) {
        saveError = describe(error);
      }
      if (saveError) {
        setPresentationItem(errorItem("Couldn’t Save Draft", *saveError));
      } else {
        if (stale) {
          cancelAssistant();
          expansionPrefetchTask.cancel();
          expansionPrefetchTask = {};
          expansionCache.removeAll();
          setExpansionStage(std::nullopt);
          expansionSuppressedBrief.reset();
        }
        if (draft_ == before) {
          setDraft(std::move(after));
        } else {
          // The draft was written directly (the description field) while the save was under
          // way: apply this edit to the newer draft instead of publishing the older copy, which
          // would undo the user's typing. The update queued by that write saves the result.
          GenerationDraft merged = draft_;
          edit(merged);
          if (stale) merged.effectiveBrief.reset();
          setDraft(std::move(merged));
        }
        if (pictureChange && recordUndo) {
          setDraftUndo(std::move(before));
          setDraftUndoIsPictureChange(true);
        } else if (pictureChange || !(draftUndoIsPictureChange_ && draftUndo_)) {
          setDraftUndo(std::nullopt);
          setDraftUndoIsPictureChange(false);
        }
        if (afterSave) afterSave();
        auto discarded = std::exchange(discardedUndoAssets, {});
        cleanUpReplacedPictures(discarded);
        saved = true;
      }
    }
  } catch (...) {
    turn->release();
    throw;
  }
  turn->release();
  if (!saved) co_return false;

  DraftReadinessSelection selection(draft_);
  if (readinessSelection && *readinessSelection == selection) co_return true;
  discardPreparedConditioning();
  if (auto failed = generation_.as<StudioGenerationState::Failed>();
      failed && failed->failure.kind == StudioFailure::Kind::validation) {
    setGeneration(StudioGenerationState::idle());
    setCapturedRequest(std::nullopt);
  }
  co_await refreshReadiness();
  co_return true;
}

// ----- History selection, deletion and undo -----

namespace {

void sortNewestFirst(std::vector<RenderRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RenderRecord& a, const RenderRecord& b) { return a.createdAt > b.createdAt; });
}

std::string deletionLabel(const HistoryDeletion& deletion) {
  if (auto trash = deletion.recoveryReference()) return *trash;
  return deletion.record.outputAsset.rawValue;
}

}  // namespace

void StudioStore::select(std::optional<LumoraDomain::RenderRecordID> id) {
  if (!id) {
    setSelectedRenderID(std::nullopt);
    return;
  }
  const auto& records = history();
  if (std::none_of(records.begin(), records.end(), [&](const RenderRecord& r) { return r.id == *id; })) return;
  setSelectedRenderID(id);
}

Async<void> StudioStore::deleteRecord(LumoraDomain::RenderRecordID id) {
  // Built apart: GCC 12 mis-copies a braced set into a coroutine parameter.
  std::unordered_set<LumoraDomain::RenderRecordID> ids;
  ids.insert(id);
  co_await deleteRecords(std::move(ids));
}

Async<void> StudioStore::deleteRecords(std::unordered_set<LumoraDomain::RenderRecordID> ids) {
  auto self = shared_from_this();
  // The targets are the records the user saw when asking; later history changes do not widen them.
  std::vector<RenderRecord> targets;
  for (const auto& record : history_) {
    if (ids.contains(record.id)) targets.push_back(record);
  }
  if (targets.empty()) co_return;
  const std::vector<HistoryDeletion> previous = deletionUndo_;
  std::vector<HistoryDeletion> deletions;
  std::optional<std::string> failure;
  for (const auto& record : targets) {
    try {
      deletions.push_back(co_await services_->history->deleteRecord(record));
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure) break;
  }
  auto removeFromHistory = [this](const std::unordered_set<LumoraDomain::RenderRecordID>& gone) {
    auto records = history_;
    std::erase_if(records, [&](const RenderRecord& r) { return gone.contains(r.id); });
    setHistory(std::move(records));
    if (selectedRenderID_ && gone.contains(*selectedRenderID_)) {
      setSelectedRenderID(history_.empty() ? std::nullopt : std::optional(history_.front().id));
    }
  };

  if (!failure) {
    const std::size_t count = deletions.size();
    setDeletionUndo(std::move(deletions));
    std::unordered_set<LumoraDomain::RenderRecordID> gone;
    for (const auto& record : targets) gone.insert(record.id);
    removeFromHistory(gone);
    cleanUpReplacedPictures(std::exchange(discardedUndoAssets, {}));
    std::string message = count == 1 ? std::string("Deleted. Command-Z to undo.")
                                     : std::to_string(count) + " deleted. Command-Z to undo.";
    setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::deleted, std::move(message)});
    co_return;
  }

  // Roll the batch back, newest deletion first; what cannot be put back stays restorable.
  std::vector<HistoryDeletion> unrestored;
  std::vector<std::string> lines;
  for (auto it = deletions.rbegin(); it != deletions.rend(); ++it) {
    std::optional<std::string> restoreError;
    try {
      co_await services_->history->restore(*it);
    } catch (const std::exception& error) {
      restoreError = describe(error);
    }
    if (restoreError) {
      lines.push_back(deletionLabel(*it) + ": " + *restoreError);
      unrestored.push_back(*it);
    }
  }
  std::vector<HistoryDeletion> kept = previous;
  kept.insert(kept.end(), unrestored.begin(), unrestored.end());
  std::unordered_set<LumoraDomain::RenderRecordID> gone;
  for (const auto& deletion : unrestored) gone.insert(deletion.record.id);
  setDeletionUndo(std::move(kept));
  if (!gone.empty()) removeFromHistory(gone);
  std::string message = *failure;
  for (const auto& line : lines) message += "\n" + line;
  setPresentationItem(errorItem("Couldn’t Delete", StudioError("LumoraHistory", 1, message).what()));
}

Async<void> StudioStore::restoreDeletion() {
  auto self = shared_from_this();
  if (deletionUndo_.empty()) co_return;
  const std::vector<HistoryDeletion> entries = deletionUndo_;
  for (const auto& entry : entries) {
    std::optional<std::string> failure;
    try {
      co_await services_->history->restore(entry);
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure) {
      setPresentationItem(errorItem("Couldn’t Undo Delete", *failure));
      co_return;
    }
    const auto id = entry.record.id;
    auto records = history_;
    std::erase_if(records, [&](const RenderRecord& r) { return r.id == id; });
    records.push_back(entry.record);
    sortNewestFirst(records);
    setHistory(std::move(records));
    setSelectedRenderID(id);
    // The live list: entries added while the restore was awaited stay.
    auto remaining = deletionUndo_;
    std::erase_if(remaining, [&](const HistoryDeletion& d) { return d.record.id == id; });
    setDeletionUndo(std::move(remaining));
  }
  cleanUpReplacedPictures(std::exchange(discardedUndoAssets, {}));
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::deleted, "History restored"});
}

Async<void> StudioStore::undoDraft() {
  auto self = shared_from_this();
  if (!draftUndo_ || maskIsSaving_) co_return;
  const GenerationDraft replaced = draft();
  const bool pictureChange = draftUndoIsPictureChange();
  GenerationDraft restored = *draftUndo_;
  if (pictureChange) {
    GenerationDraft current = replaced;
    current.editSource = restored.editSource;
    current.maskDrawing = restored.maskDrawing;
    current.inpaintMaskAsset = restored.inpaintMaskAsset;
    current.styleReferences = restored.styleReferences;
    restored = std::move(current);
  }
  cancelAssistant();
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  discardPreparedConditioning();
  auto replaceWhole = [restored](GenerationDraft& draft) { draft = restored; };
  auto afterSave = [this, pictureChange, replaced] {
    setDraftUndo(std::nullopt);
    setDraftUndoIsPictureChange(false);
    if (!pictureChange) refinementUndo.reset();
    setExpansionStage(std::nullopt);
    expansionSuppressedBrief.reset();
    prefetchExpansion(draft_);
    auto assets = replaced.allReferenceAssets();
    discardedUndoAssets.insert(discardedUndoAssets.end(), assets.begin(), assets.end());
  };
  co_await updateDraft(std::move(replaceWhole), false, std::move(afterSave));
}

Async<void> StudioStore::useAsDraft(LumoraDomain::RenderRecordID id) {
  auto self = shared_from_this();
  std::optional<GenerationRequest> stored;
  for (const auto& record : history_) {
    if (record.id == id) {
      stored = record.effectiveRequest;
      break;
    }
  }
  if (!stored) co_return;
  const GenerationDraft previous = draft();
  GenerationDraft restored = services_->requests->makeDraft(*stored);
  if (const auto* route = stored->route().goodHigh()) restored.restoreGoodHighRoute(*route);
  cancelAssistant();
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  restartConditioningPreparation();
  auto replaceWhole = [restored](GenerationDraft& draft) { draft = restored; };
  auto afterSave = [this, previous] {
    selectLocalExecution();
    setDraftUndo(previous);
    setDraftUndoIsPictureChange(false);
    refinementUndo.reset();
    setExpansionStage(std::nullopt);
    expansionSuppressedBrief.reset();
    prefetchExpansion(draft_);
    setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::draftRestored, "Stored recipe restored"});
  };
  co_await updateDraft(std::move(replaceWhole), false, std::move(afterSave));
}

// ----- Picture clean-up -----

namespace {

// Two descriptors name the same stored picture when their ids or their file names agree.
bool matches(const ReferenceAssetDescriptor& a, const ReferenceAssetDescriptor& b) {
  return a.id == b.id || a.filename == b.filename;
}

bool anyMatches(const std::vector<ReferenceAssetDescriptor>& assets, const ReferenceAssetDescriptor& picture) {
  return std::any_of(assets.begin(), assets.end(), [&](const auto& a) { return matches(a, picture); });
}

bool requestRefersTo(const GenerationRequest& request, const ReferenceAssetDescriptor& picture) {
  return anyMatches(StudioStore::editAttachments(request), picture);
}

bool recordRefersTo(const RenderRecord& record, const ReferenceAssetDescriptor& picture) {
  if (record.effectiveRequest && requestRefersTo(*record.effectiveRequest, picture)) return true;
  return record.cloud && record.cloud->localReferences && anyMatches(*record.cloud->localReferences, picture);
}

const Platform::Log::Logger& storeLog() {
  static const Platform::Log::Logger log("com.lumora.studio", "StudioStore");
  return log;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

// ----- Edit pictures -----

namespace {

constexpr const char* importUnavailable = "Picture import is unavailable in this build.";

// Holds a turn until the scope ends, on every path.
struct TurnHold {
  std::function<void()> release;
  ~TurnHold() { release(); }
};

}  // namespace

void StudioStore::presentEditAssetError(const std::string& title, const std::string& message, int code) {
  setPresentationItem(errorItem(title, StudioError(editAssetsErrorDomain, code, message).what()));
}

std::int64_t StudioStore::remainingPictureCapacity() const {
  const auto capabilities = pictureCapabilities();
  const auto& current = draft();
  std::int64_t remaining = capabilities ? capabilities->maximumImages : 0;
  if (current.editMode != LumoraDomain::EditMode::none) remaining -= 1;
  if (current.editMode == LumoraDomain::EditMode::inpaint) remaining -= 1;
  remaining -= static_cast<std::int64_t>(current.styleReferences.size());
  return std::max<std::int64_t>(remaining, 0);
}

Async<void> StudioStore::importPicture(std::filesystem::path file) {
  auto self = shared_from_this();
  if (!services_->editAssets) {
    presentEditAssetError("Couldn’t Import Picture", importUnavailable, 1);
    co_return;
  }
  auto turn = importTurn_;
  co_await turn->acquire();
  TurnHold hold{[turn] { turn->release(); }};
  std::optional<ReferenceAssetDescriptor> imported;
  try {
    imported = services_->editAssets->importPicture(file, freshUUID().uuidString());
  } catch (const std::exception& error) {
    setPresentationItem(errorItem("Couldn’t Import Picture", describe(error)));
    co_return;
  }
  std::vector<ReferenceAssetDescriptor> replaced;
  if (draft_.editSource) replaced.push_back(*draft_.editSource);
  if (draft_.inpaintMaskAsset) replaced.push_back(*draft_.inpaintMaskAsset);
  auto edit = [picture = *imported](GenerationDraft& draft) {
    draft.editSource = picture;
    draft.maskDrawing.reset();
    draft.inpaintMaskAsset.reset();
  };
  if (co_await updateDraft(std::move(edit), true)) {
    cleanUpReplacedPictures(replaced);
  } else {
    cleanUpDiscardedPictures({*imported});
  }
}

Async<void> StudioStore::importPictures(std::vector<std::filesystem::path> files) {
  auto self = shared_from_this();
  if (!services_->editAssets) {
    presentEditAssetError("Couldn’t Import Picture", importUnavailable, 1);
    co_return;
  }
  // The capacity is read only once the previous import has been saved, so the slots it took count.
  auto turn = importTurn_;
  co_await turn->acquire();
  TurnHold hold{[turn] { turn->release(); }};
  const auto capacity = static_cast<std::size_t>(remainingPictureCapacity());
  if (capacity == 0) co_return;
  const std::size_t selected = files.size();
  if (files.size() > capacity) files.resize(capacity);
  const std::size_t accepted = files.size();
  std::vector<ReferenceAssetDescriptor> imported;
  std::vector<std::string> failures;
  for (const auto& file : files) {
    try {
      imported.push_back(services_->editAssets->importPicture(file, freshUUID().uuidString()));
    } catch (const std::exception& error) {
      std::string line = file.filename().string() + ": " + describe(error);
      storeLog().error("Reference import failed: {}", Platform::Log::Private(line));
      failures.push_back(std::move(line));
    }
  }
  if (!failures.empty()) {
    presentEditAssetError(failures.size() == 1 ? "Couldn’t Import Picture" : "Couldn’t Import Pictures",
                          joinedLines(failures), 2);
  }
  if (imported.empty()) co_return;
  auto edit = [imported](GenerationDraft& draft) {
    draft.styleReferences.insert(draft.styleReferences.end(), imported.begin(), imported.end());
  };
  const std::size_t count = imported.size();
  auto notice = [this, selected, accepted, count] { reportPictureLimit(selected, accepted, count); };
  if (!(co_await updateDraft(std::move(edit), true, std::move(notice)))) cleanUpDiscardedPictures(imported);
}

void StudioStore::reportPictureLimit(std::size_t selected, std::size_t accepted, std::size_t imported) {
  if (accepted >= selected) return;
  const auto capabilities = pictureCapabilities();
  const std::int64_t limit = capabilities ? capabilities->maximumImages : 0;
  std::string message = "Picture limit is " + std::to_string(limit) + ". Added " + std::to_string(imported) + " of " +
                        std::to_string(selected) + ".";
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::assistant, std::move(message)});
}

Async<void> StudioStore::replaceReference(ReferenceAssetDescriptor old, std::filesystem::path file) {
  auto self = shared_from_this();
  auto turn = importTurn_;
  co_await turn->acquire();
  TurnHold hold{[turn] { turn->release(); }};
  const auto& references = draft_.styleReferences;
  auto found = std::find(references.begin(), references.end(), old);
  if (found == references.end()) {
    presentEditAssetError("Couldn’t Replace Picture", "This reference is no longer attached.", 4);
    co_return;
  }
  const auto position = static_cast<std::size_t>(found - references.begin());
  if (!services_->editAssets) {
    presentEditAssetError("Couldn’t Replace Picture", importUnavailable, 1);
    co_return;
  }
  std::optional<ReferenceAssetDescriptor> imported;
  try {
    imported = services_->editAssets->importPicture(file, freshUUID().uuidString());
  } catch (const std::exception& error) {
    setPresentationItem(errorItem("Couldn’t Replace Picture", describe(error)));
    co_return;
  }
  // Another edit may have moved the reference while earlier updates were saving: replace it where
  // it is now, and take nothing when it is gone.
  auto edit = [old, position, picture = *imported](GenerationDraft& draft) {
    auto& list = draft.styleReferences;
    if (position < list.size() && list[position] == old) {
      list[position] = picture;
    } else if (auto it = std::find(list.begin(), list.end(), old); it != list.end()) {
      *it = picture;
    }
  };
  const bool saved = co_await updateDraft(std::move(edit), true);
  if (saved && anyMatches(draft_.styleReferences, *imported)) {
    cleanUpReplacedPictures({old});
  } else {
    cleanUpDiscardedPictures({*imported});
  }
}

Async<void> StudioStore::removeEditPicture() {
  auto self = shared_from_this();
  std::vector<ReferenceAssetDescriptor> removed;
  if (draft_.editSource) removed.push_back(*draft_.editSource);
  if (draft_.inpaintMaskAsset) removed.push_back(*draft_.inpaintMaskAsset);
  auto edit = [](GenerationDraft& draft) {
    draft.editSource.reset();
    draft.maskDrawing.reset();
    draft.inpaintMaskAsset.reset();
  };
  if (co_await updateDraft(std::move(edit), true)) cleanUpReplacedPictures(removed);
}

Async<void> StudioStore::removeReference(ReferenceAssetDescriptor reference) {
  auto self = shared_from_this();
  auto edit = [id = reference.id](GenerationDraft& draft) {
    std::erase_if(draft.styleReferences, [&](const ReferenceAssetDescriptor& r) { return r.id == id; });
  };
  if (co_await updateDraft(std::move(edit), true)) cleanUpReplacedPictures({reference});
}

void StudioStore::setEditMode(LumoraDomain::EditMode mode) {
  const auto& queued = queuedEditMode();
  const LumoraDomain::EditMode current = queued ? *queued : draft().editMode;
  if (mode == current) return;
  if (mode == LumoraDomain::EditMode::inpaint) setMaskEditorVisible(true);
  if (!(draftUndoIsPictureChange_ && draftUndo_)) setDraftUndo(std::nullopt);
  setQueuedEditMode(mode);
  spawnWeak([mode](std::shared_ptr<StudioStore> store) { return store->saveEditMode(mode); });
}

Async<void> StudioStore::saveEditMode(LumoraDomain::EditMode mode) {
  auto self = shared_from_this();
  co_await updateDraft([mode](GenerationDraft& draft) { draft.editMode = mode; }, false);
  if (queuedEditMode_) setQueuedEditMode(std::nullopt);
}

void StudioStore::setReferenceStrength(double value) {
  double clamped = std::isnan(value) ? 0.1 : std::max(value, 0.1);
  clamped = std::min(clamped, 0.95);
  if (draft_.referenceStrength == clamped) return;
  modifyDraft([clamped](GenerationDraft& draft) { draft.referenceStrength = clamped; });
  if (!(draftUndoIsPictureChange_ && draftUndo_)) setDraftUndo(std::nullopt);
  spawnWeak([](std::shared_ptr<StudioStore> store) -> Async<void> {
    co_await store->updateDraft([](GenerationDraft&) {}, false);
  });
}

void StudioStore::presentImportFailure(const std::exception& error) {
  if (dynamic_cast<const LumoraCore::CancellationError*>(&error)) return;
  setPresentationItem(errorItem("Couldn’t Import Picture", describe(error)));
}

// ----- Readiness -----

Async<void> StudioStore::probeReadiness() {
  auto self = shared_from_this();
  if (!storageState_.isLoaded()) co_return;
  const std::uint64_t revision = ++readinessRevision;
  GenerationDraft probe = readinessProbeDraft(draft());
  DraftReadinessSelection selection(probe);
  readinessSelection = selection;
  setReadiness(StudioReadiness::probing());
  if (cloudIsSelected()) co_return;
  StudioReadiness answer = co_await services_->readiness->readiness(probe);
  if (!storageState_.isLoaded() || readinessRevision != revision) co_return;
  if (!(DraftReadinessSelection(readinessProbeDraft(draft_)) == selection)) co_return;
  setReadiness(std::move(answer));
}

// ----- Generation -----

bool StudioStore::isCurrent(const StudioJobID& jobID) const {
  auto current = generation_.jobID();
  return current && *current == jobID;
}

void StudioStore::beginGeneration(GenerationDraft draft) {
  if (!imageStudioIsActive() || imageWorkUnavailableReason() || generation().isActive()) return;
  const auto* ready = readiness().as<StudioReadiness::Ready>();
  if (!ready) return;
  const auto report = ready->report;
  conditioningPreparationTask.cancel();
  conditioningPreparationTask = {};
  const std::uint64_t seed = services_->randomSeeds->nextSeed();
  std::optional<GenerationRequest> request;
  try {
    request = services_->requests->makeRequest(draft, report, seed);
  } catch (const std::exception& error) {
    setGeneration(StudioGenerationState::failed(
        StudioFailure(StudioFailure::Kind::validation, describe(error), std::nullopt, StudioFailure::Recovery::retry)));
    setCapturedRequest(std::nullopt);
    setFeedback(std::nullopt);
    return;
  }
  const StudioJobID jobID{freshUUID()};
  const Instant acceptedAt = monotonicNow_();
  setCapturedRequest(*request);
  setGeneration(StudioGenerationState::preparing(jobID));
  generationTask = spawnWeak([jobID, request = *request, acceptedAt](std::shared_ptr<StudioStore> store) {
    return store->runGeneration(jobID, request, acceptedAt);
  });
}

Async<void> StudioStore::runGeneration(StudioJobID jobID, GenerationRequest request, Instant acceptedAt) {
  auto self = shared_from_this();
  std::optional<GenerationEventStream> stream;
  std::optional<std::string> refusal;
  try {
    stream = co_await services_->generation->generate(jobID, std::move(request));
  } catch (const std::exception& error) {
    refusal = describe(error);
  }
  if (!refusal) {
    while (auto event = co_await stream->next()) {
      co_await handle(std::move(*event), jobID, acceptedAt);
    }
  }
  if (!isCurrent(jobID)) co_return;
  // The user cancelled this job and that cancellation stopped our own wait (for the service or
  // for the next event): the job ends as cancelled, not as a failure of the service.
  if ((co_await LumoraCore::isCancelled()) && generation_.as<StudioGenerationState::Cancelling>() &&
      cancelledJobIDs.contains(jobID)) {
    endCancelledJob(jobID);
    co_return;
  }
  if (refusal) {
    failGeneration(jobID, *refusal, StudioFailure::Kind::generation);
  } else {
    failGeneration(jobID, StudioError("StudioGeneration", 1, "Generation stream ended without terminal cleanup").what(),
                   StudioFailure::Kind::generation);
  }
}

void StudioStore::endCancelledJob(const StudioJobID& jobID) {
  finishGeneration(StudioGenerationState::idle());
  if (!persistingJobIDs.contains(jobID)) cancelledJobIDs.erase(jobID);
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::cancelled, "Generation cancelled"});
}

Async<void> StudioStore::handle(GenerationEvent event, StudioJobID jobID, Instant acceptedAt) {
  auto self = shared_from_this();
  if (!isCurrent(jobID)) co_return;
  if (std::holds_alternative<GenerationEvent::Started>(event.value)) {
    if (!generation_.as<StudioGenerationState::Preparing>()) co_return;
    recordStartLag(jobID, acceptedAt);
    setGeneration(StudioGenerationState::running(jobID, GenerationProgress("Starting")));
  } else if (auto progress = std::get_if<GenerationEvent::Progress>(&event.value)) {
    if (!generation_.as<StudioGenerationState::Running>()) co_return;
    setGeneration(StudioGenerationState::running(jobID, progress->progress));
  } else if (auto completed = std::get_if<GenerationEvent::Completed>(&event.value)) {
    const Instant receivedAt = monotonicNow_();
    co_await persistCompletedRecord(std::move(completed->record), jobID, acceptedAt, receivedAt);
  } else if (auto failed = std::get_if<GenerationEvent::Failed>(&event.value)) {
    finishGeneration(StudioGenerationState::failed(failed->failure));
    setFeedback(std::nullopt);
  } else {  // CancellationAcknowledged
    if (!generation_.as<StudioGenerationState::Cancelling>()) co_return;
    endCancelledJob(jobID);
  }
}

Async<void> StudioStore::persistCompletedRecord(RenderRecord record, StudioJobID jobID, Instant acceptedAt,
                                                Instant receivedAt) {
  auto self = shared_from_this();
  persistingJobIDs.insert(jobID);
  // Runs the steps up to publication; the job leaves both sets afterwards on every path.
  std::exception_ptr unexpected;
  try {
    if (cancelledJobIDs.contains(jobID)) {
      co_await cleanUpCancelledResult(record, jobID, std::nullopt);
    } else if (isCurrent(jobID) && generation_.as<StudioGenerationState::Running>()) {
      setGeneration(StudioGenerationState::running(jobID, GenerationProgress("Saving picture", 0.995)));
      const double receiveToPersist = secondsSince(receivedAt);
      const Instant persistStart = monotonicNow_();
      std::optional<std::string> saveError;
      try {
        co_await services_->history->save(record);
      } catch (const std::exception& error) {
        saveError = describe(error);
      }
      if (saveError) {
        if (cancelledJobIDs.contains(jobID)) {
          co_await cleanUpCancelledResult(record, jobID, saveError);
        } else {
          failGeneration(jobID, *saveError, StudioFailure::Kind::persistence);
        }
      } else {
        const double historyCommit = secondsSince(persistStart);
        if (cancelledJobIDs.contains(jobID)) {
          co_await cleanUpCancelledResult(record, jobID, std::nullopt);
        } else if (isCurrent(jobID) && generation_.as<StudioGenerationState::Running>()) {
          publishTimings(record, jobID, acceptedAt, receiveToPersist, historyCommit);
          auto records = history_;
          records.insert(records.begin(), record);
          setHistory(std::move(records));
          setSelectedRenderID(record.id);
          finishGeneration(StudioGenerationState::completed(record.id));
          setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::generated,
                                     record.derivation ? "Upscale complete" : "Generation complete"});
        }
      }
    }
  } catch (...) {
    unexpected = std::current_exception();
  }
  persistingJobIDs.erase(jobID);
  cancelledJobIDs.erase(jobID);
  if (unexpected) std::rethrow_exception(unexpected);
}

void StudioStore::finishGeneration(StudioGenerationState state) {
  const bool completed = state.as<StudioGenerationState::Completed>() != nullptr;
  setGeneration(std::move(state));
  generationTask = {};
  if (completed && draft_.editMode == LumoraDomain::EditMode::inpaint) setMaskEditorVisible(false);
}

void StudioStore::failGeneration(const StudioJobID& jobID, const std::string& description, StudioFailure::Kind kind) {
  if (!isCurrent(jobID)) return;
  setGeneration(StudioGenerationState::failed(
      StudioFailure(kind, description, std::nullopt, StudioFailure::Recovery::retry)));
  generationTask = {};
  setFeedback(std::nullopt);
}

// ----- Cancellation -----

Async<void> StudioStore::cancel() {
  auto self = shared_from_this();
  auto job = generation_.jobID();
  if (!job) co_return;
  if (generation_.as<StudioGenerationState::Cancelling>()) co_return;
  const StudioJobID jobID = *job;
  const bool wasPreparing = generation_.as<StudioGenerationState::Preparing>() != nullptr;
  std::optional<GenerationProgress> progress;
  if (auto running = generation_.as<StudioGenerationState::Running>()) progress = running->progress;
  cancelledJobIDs.insert(jobID);
  setGeneration(StudioGenerationState::cancelling(jobID, std::move(progress)));

  if (cloudGenerationJobID == jobID) {
    auto task = generationTask;
    task.cancel();
    co_await task.join();
    co_return;
  }
  if (wasPreparing && generationTask) generationTask.cancel();
  if (resultUpscaleJobID == jobID) {
    auto task = generationTask;
    task.cancel();
    co_await task.join();
    co_return;
  }
  if (persistingJobIDs.contains(jobID)) co_return;
  std::optional<std::string> refusal;
  try {
    co_await services_->generation->cancel(jobID);
  } catch (const std::exception& error) {
    refusal = describe(error);
  }
  if (refusal) failGeneration(jobID, *refusal, StudioFailure::Kind::cancellation);
}

Async<void> StudioStore::cleanUpCancelledResult(RenderRecord record, StudioJobID jobID,
                                                std::optional<std::string> persistenceError) {
  auto self = shared_from_this();
  if (record.id.rawValue != jobID.rawValue) {
    StudioError refusal("StudioCancellation", 2,
                        "Cancellation cleanup refused: result " + record.id.rawValue.uuidString() +
                            " does not belong to job " + jobID.rawValue.uuidString() + ". Record and output retained.");
    failGeneration(jobID, refusal.what(), StudioFailure::Kind::cancellation);
    co_return;
  }
  std::optional<std::string> removalError;
  try {
    co_await services_->history->discardResult(record);
  } catch (const std::exception& error) {
    removalError = describe(error);
  }
  if (removalError) {
    std::string message;
    if (persistenceError) message = "Persistence failed: " + *persistenceError + ". ";
    message += "Cancellation cleanup failed: " + *removalError;
    failGeneration(jobID, StudioError("StudioCancellation", 1, message).what(), StudioFailure::Kind::cancellation);
    co_return;
  }
  serviceStartLags.erase(jobID);
  if (persistenceError) {
    failGeneration(jobID, *persistenceError, StudioFailure::Kind::persistence);
  } else if (isCurrent(jobID)) {
    finishGeneration(StudioGenerationState::idle());
    setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::cancelled, "Generation cancelled"});
  }
}

// ----- Timing ledger -----

double StudioStore::secondsSince(Instant start) const {
  return std::chrono::duration<double>(monotonicNow_() - start).count();
}

void StudioStore::recordStartLag(const StudioJobID& jobID, Instant acceptedAt) {
  boundBeforeInsert(serviceStartLags);
  serviceStartLags[jobID] = secondsSince(acceptedAt);
}

void StudioStore::publishTimings(const RenderRecord& record, const StudioJobID& jobID, Instant acceptedAt,
                                 double receiveToPersist, double historyCommit) {
  boundBeforeInsert(publicationDurations);
  publicationDurations[record.id] = historyCommit;
  const double acceptanceToHistory = secondsSince(acceptedAt);
  boundBeforeInsert(acceptanceToHistoryDurations);
  acceptanceToHistoryDurations[record.id] = acceptanceToHistory;
  std::map<std::string, double> phases{{"event_receive_to_persist", receiveToPersist}, {"history_commit", historyCommit}};
  if (auto lag = serviceStartLags.find(jobID); lag != serviceStartLags.end()) {
    phases["accepted_to_service_start"] = lag->second;
    serviceStartLags.erase(lag);
  }
  boundBeforeInsert(generationPhaseDurations);
  generationPhaseDurations[record.id] = phases;

  const char* timing = std::getenv("LUMORA_TIMING");
  if (!timing || std::string_view(timing) != "1") return;
  std::string line = "\u23F1\uFE0F [ledger] " + record.id.rawValue.uuidString() +
                     " acceptance_to_history=" + sixDecimals(acceptanceToHistory) + " ";
  bool firstPhase = true;
  for (const auto& [name, seconds] : phases) {  // std::map: ascending key order
    if (!firstPhase) line += ' ';
    firstPhase = false;
    line += name + "=" + sixDecimals(seconds);
  }
  line += " | engine: ";
  if (record.timing) {
    bool firstEngine = true;
    for (const auto& [name, seconds] : record.timing->phaseSeconds) {
      if (!firstEngine) line += ' ';
      firstEngine = false;
      line += name + "=" + sixDecimals(seconds);
    }
  }
  line += '\n';
  ledgerSink_(line);
}

// ----- Background preparation and edit pictures -----

LumoraCore::TaskHandle StudioStore::spawnWeak(std::function<Async<void>(std::shared_ptr<StudioStore>)> body) {
  auto main = main_.lock();
  if (!main) return {};
  return LumoraCore::spawn(main, runWithStore(weak_from_this(), std::move(body)));
}

PresentationItem StudioStore::errorItem(std::string title, std::string message) {
  return PresentationItem{PresentationItem::Error{freshUUID(), std::move(title), std::move(message)}};
}

void StudioStore::cancelAssistant() {
  if (!assistantTask) return;
  expansionSuppressedBrief = Platform::Text::trimmed(draft_.visualBrief);
  assistantTask.cancel();
}

void StudioStore::discardPreparedConditioning() {
  conditioningPreparationTask.cancel();
  conditioningPreparationTask = {};
  spawnWeak([](std::shared_ptr<StudioStore> store) { return store->services_->generation->discardPreparedConditioning(); });
}

void StudioStore::prepareConditioning(const GenerationDraft& draft) {
  discardPreparedConditioning();
  if (cloudIsSelected() || !imageStudioIsActive_ || imageWorkUnavailableReason()) return;
  const auto* ready = readiness_.as<StudioReadiness::Ready>();
  if (!ready) return;
  std::optional<GenerationRequest> request;
  try {
    request = services_->requests->makeRequest(draft, ready->report, 0);
  } catch (const std::exception&) {
    // A draft that cannot become a request has nothing to prepare; Create reports why.
    return;
  }
  conditioningPreparationTask = spawnWeak([request = *request](std::shared_ptr<StudioStore> store) {
    return store->runConditioningPreparation(request);
  });
}

Async<void> StudioStore::runConditioningPreparation(GenerationRequest request) {
  auto self = shared_from_this();
  co_await services_->generation->prepareConditioning(std::move(request));
  // A cancelled preparation leaves the member to the one that replaced it.
  if (!(co_await LumoraCore::isCancelled())) conditioningPreparationTask = {};
}

// ----- Actions -----

Async<void> StudioStore::perform(StudioActionID id) {
  auto self = shared_from_this();
  const StudioAction action = StudioActionCatalog::action(id, *this);
  if (!action.isAvailable) co_return;
  if (const auto* required = action.confirmation.required()) {
    setPresentationItem(PresentationItem{PresentationItem::Confirmation{freshUUID(), id, required->title, required->message}});
    co_return;
  }
  co_await execute(id);
}

Async<void> StudioStore::confirm(StudioActionID id) {
  auto self = shared_from_this();
  setPresentationItem(std::nullopt);
  co_await execute(id);
}

Async<void> StudioStore::execute(StudioActionID id) {
  auto self = shared_from_this();
  using Op = PlatformOperation::Kind;
  auto operation = [](Op kind, std::optional<LumoraDomain::RenderRecordID> record = std::nullopt) {
    return PlatformOperation{kind, record};
  };
  const auto selected = selectedRenderID_;
  switch (id) {
    case StudioActionID::generate: generate(); break;
    case StudioActionID::cancel: co_await cancelGeneration(); break;
    case StudioActionID::setup: {
      co_await refreshReadiness();
      if (const auto* setup = readiness_.as<StudioReadiness::SetupRequired>()) {
        setPresentationItem(PresentationItem{PresentationItem::Setup{freshUUID(), setup->report}});
      } else if (const auto* failed = generation_.as<StudioGenerationState::Failed>();
                 failed && readiness_.as<StudioReadiness::Ready>() &&
                 failed->failure.recovery == StudioFailure::Recovery::setup) {
        setGeneration(StudioGenerationState::idle());
        setCapturedRequest(std::nullopt);
      }
      break;
    }
    case StudioActionID::refineBrief: co_await refineBrief(); break;
    case StudioActionID::undoRefinement: co_await undoRefinement(); break;
    case StudioActionID::undoDraft: co_await undoDraft(); break;
    case StudioActionID::undoDeletion: co_await restoreDeletion(); break;
    case StudioActionID::randomizeSeed:
    case StudioActionID::preview: break;
    case StudioActionID::useAsDraft:
      if (selected) co_await useAsDraft(*selected);
      break;
    case StudioActionID::fit: co_await runPlatformOperation(operation(Op::fit), StudioFeedback::Kind::generated, std::nullopt); break;
    case StudioActionID::actualSize:
      co_await runPlatformOperation(operation(Op::actualSize), StudioFeedback::Kind::generated, std::nullopt);
      break;
    case StudioActionID::zoomIn: co_await runPlatformOperation(operation(Op::zoomIn), StudioFeedback::Kind::generated, std::nullopt); break;
    case StudioActionID::zoomOut:
      co_await runPlatformOperation(operation(Op::zoomOut), StudioFeedback::Kind::generated, std::nullopt);
      break;
    case StudioActionID::copy:
      if (selected) co_await runPlatformOperation(operation(Op::copy, selected), StudioFeedback::Kind::copied, "Copied");
      break;
    case StudioActionID::exportCopy:
      if (selected) {
        co_await runPlatformOperation(operation(Op::exportCopy, selected), StudioFeedback::Kind::exported, "Export complete");
      }
      break;
    case StudioActionID::reveal:
      if (selected) {
        co_await runPlatformOperation(operation(Op::reveal, selected), StudioFeedback::Kind::revealed, "Revealed in Finder");
      }
      break;
    case StudioActionID::quickLook:
      if (selected) co_await runPlatformOperation(operation(Op::quickLook, selected), StudioFeedback::Kind::generated, std::nullopt);
      break;
    case StudioActionID::details:
      if (const auto* failed = generation_.as<StudioGenerationState::Failed>()) {
        std::string message = failed->failure.message;
        if (failed->failure.recoverySuggestion) message += "\n\n" + *failed->failure.recoverySuggestion;
        setPresentationItem(errorItem("Picture Couldn’t Be Made", std::move(message)));
      }
      break;
    case StudioActionID::deleteRecord:
      if (selected) co_await deleteRecord(*selected);
      break;
    case StudioActionID::upscale:
      if (auto record = selectedRecord()) co_await upscale(std::move(*record));
      break;
    case StudioActionID::showHistory:
      co_await runPlatformOperation(operation(Op::showHistory), StudioFeedback::Kind::generated, std::nullopt);
      break;
  }
}

void StudioStore::refuseGeneration(const std::string& message) {
  setGeneration(StudioGenerationState::failed(
      StudioFailure(StudioFailure::Kind::validation, message, std::nullopt, StudioFailure::Recovery::retry)));
  setCapturedRequest(std::nullopt);
  setFeedback(std::nullopt);
}

void StudioStore::generate() {
  if (cloudIsSelected()) {
    if (cloudGenerate) cloudGenerate();
    return;
  }
  if (auto issue = maskEditingIssue()) {
    refuseGeneration(StudioError("StudioMask", 3, *issue).what());
    return;
  }
  if (!imageStudioIsActive() || imageWorkUnavailableReason() || generation_.isActive() || assistant_.isRefining() ||
      !readiness_.as<StudioReadiness::Ready>()) {
    return;
  }
  setUpscaleRecoverySource(std::nullopt);
  if (!seedEntryIsValid()) {
    refuseGeneration(StudioError("StudioSeedValidation", 1, "Enter a seed from 0 to 18446744073709551615.").what());
    return;
  }
  if (auto issue = sizeEntryIssue()) {
    refuseGeneration(StudioError("StudioSizeValidation", 1, *issue).what());
    return;
  }
  std::string brief = Platform::Text::trimmed(draft_.visualBrief);
  if (expansionEnabled_ && !brief.empty() && !assistantTask &&
      (!expansionSuppressedBrief || *expansionSuppressedBrief != brief)) {
    expandThenGenerate(std::move(brief));
    return;
  }
  beginGeneration(draft_);
}

Async<void> StudioStore::runPlatformOperation(PlatformOperation operation, StudioFeedback::Kind feedbackKind,
                                              std::optional<std::string> message) {
  auto self = shared_from_this();
  // Cleared first, so the same message shown twice is announced twice.
  if (message) setFeedback(std::nullopt);
  auto record = selectedRecord();
  enum class Outcome { done, cancelled, failed } outcome = Outcome::done;
  std::string failure;
  try {
    co_await services_->platform->perform(operation, std::move(record));
  } catch (const LumoraCore::CancellationError&) {
    outcome = Outcome::cancelled;
  } catch (const std::exception& error) {
    outcome = Outcome::failed;
    failure = describe(error);
  }
  if (outcome == Outcome::done && message) setFeedback(StudioFeedback{freshUUID(), feedbackKind, *message});
  if (outcome == Outcome::failed) setPresentationItem(errorItem("Action Failed", failure));
}

void StudioStore::presentError(const std::exception& error, const std::string& title) {
  setPresentationItem(errorItem(title, describe(error)));
}

void StudioStore::dismissPresentation(const Platform::UUID& id) {
  if (presentationItem_ && presentationItem_->id() == id) setPresentationItem(std::nullopt);
}

void StudioStore::dismissFeedback(const Platform::UUID& id) {
  if (feedback_ && feedback_->id == id) setFeedback(std::nullopt);
}

Async<void> StudioStore::dismissResult() {
  setSelectedRenderID(std::nullopt);
  if (generation_.as<StudioGenerationState::Completed>()) setGeneration(StudioGenerationState::idle());
  setFeedback(std::nullopt);
  co_return;
}

// ----- Cloud job tracking -----

Async<void> StudioStore::runCloudJob(StudioJobID id, CloudOperation operation) {
  auto self = shared_from_this();
  if (generation_.isActive() || assistant_.isRefining()) co_return;
  setCapturedRequest(std::nullopt);
  setExpansionStage(std::nullopt);
  setUpscaleRecoverySource(std::nullopt);
  setFeedback(std::nullopt);
  cloudGenerationJobID = id;
  setGeneration(StudioGenerationState::preparing(id));
  LumoraCore::AsyncChannel<int> ended;
  auto task = spawnWeak([id, operation, ended](std::shared_ptr<StudioStore> store) {
    return store->trackCloudJob(id, operation, ended);
  });
  generationTask = task;
  // A cancellable wait: cancelling the caller wakes it, and the tracking is then stopped too.
  auto done = co_await ended.next();
  if (!done) {
    task.cancel();
    co_await task.join();
  }
}

Async<void> StudioStore::trackCloudJob(StudioJobID id, CloudOperation operation, LumoraCore::AsyncChannel<int> ended) {
  auto self = shared_from_this();
  struct Signal {
    LumoraCore::AsyncChannel<int> channel;
    ~Signal() {
      channel.send(1);
      channel.finish();
    }
  } signal{ended};
  bool stopped = co_await LumoraCore::isCancelled();
  std::optional<RenderRecord> record;
  if (!stopped) {
    std::weak_ptr<StudioStore> weak = weak_from_this();
    CloudProgress progress = [weak, id](std::string phase) {
      if (auto store = weak.lock()) store->applyCloudProgress(phase, id);
    };
    std::optional<std::string> failure;
    try {
      record = co_await operation(std::move(progress));
      if (!record->cloud || record->effectiveRequest || record->telemetry) {
        throw LumoraDomain::VideoFailure("Cloud publication returned local engine provenance.");
      }
      record->cloud->validate();
    } catch (const LumoraCore::CancellationError&) {
      stopped = true;
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure) {
      failGeneration(id, *failure, StudioFailure::Kind::generation);
      endCloudTracking(id);
      co_return;
    }
  }
  if (!stopped) {
    persistingJobIDs.insert(id);
    setGeneration(StudioGenerationState::running(id, GenerationProgress("Saving picture")));
    std::optional<std::string> failure;
    try {
      co_await services_->history->save(*record);
    } catch (const LumoraCore::CancellationError&) {
      stopped = true;
    } catch (const std::exception& error) {
      failure = describe(error);
    }
    if (failure) {
      failGeneration(id, *failure, StudioFailure::Kind::persistence);
      endCloudTracking(id);
      co_return;
    }
    if (!stopped) {
      auto records = history_;
      std::erase_if(records, [&](const RenderRecord& r) { return r.id == record->id; });
      records.insert(records.begin(), *record);
      setHistory(std::move(records));
      setSelectedRenderID(record->id);
      finishGeneration(StudioGenerationState::completed(record->id));
      setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::generated, "Generation complete"});
      endCloudTracking(id);
      co_return;
    }
  }
  // Nothing else can have started while the cloud job was current, so no job comparison here.
  finishGeneration(StudioGenerationState::failed(
      StudioFailure(StudioFailure::Kind::cancellation,
                    "Cloud tracking stopped. The remote job may still run; its pending job is retained.", std::nullopt,
                    StudioFailure::Recovery::none)));
  setFeedback(std::nullopt);
  endCloudTracking(id);
}

void StudioStore::applyCloudProgress(const std::string& phase, const StudioJobID& jobID) {
  if (!isCurrent(jobID) || generation_.as<StudioGenerationState::Cancelling>()) return;
  setGeneration(StudioGenerationState::running(jobID, GenerationProgress(phase)));
}

void StudioStore::endCloudTracking(const StudioJobID& jobID) {
  if (cloudGenerationJobID == jobID) cloudGenerationJobID.reset();
  cancelledJobIDs.erase(jobID);
  persistingJobIDs.erase(jobID);
}

std::optional<StudioFailure> StudioStore::generationFailure() const {
  if (const auto* failed = generation().as<StudioGenerationState::Failed>()) return failed->failure;
  return std::nullopt;
}

// ----- Result upscaling and retry -----

void StudioStore::upscaleSelectedPicture() {
  if (auto record = selectedRecord()) startResultUpscale(*record);
}

Async<void> StudioStore::upscale(RenderRecord record) {
  auto self = shared_from_this();
  startResultUpscale(record);
  if (!resultUpscaleJobID) co_return;
  auto task = generationTask;
  co_await task.join();
}

void StudioStore::startResultUpscale(const RenderRecord& record) {
  if (upscaleUnavailableReason(record)) return;
  auto service = services_->resultUpscaling;
  if (!service) return;
  setUpscaleRecoverySource(record);
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  restartConditioningPreparation();
  const StudioJobID jobID{freshUUID()};
  const Instant startedAt = monotonicNow_();
  setCapturedRequest(std::nullopt);
  setExpansionStage(std::nullopt);
  resultUpscaleJobID = jobID;
  setGeneration(StudioGenerationState::preparing(jobID));
  generationTask = spawnWeak([jobID, startedAt, service, record](std::shared_ptr<StudioStore> store) {
    return store->runResultUpscale(jobID, startedAt, service, record);
  });
}

Async<void> StudioStore::runResultUpscale(StudioJobID jobID, Instant startedAt,
                                          std::shared_ptr<ResultUpscalingService> service, RenderRecord record) {
  auto self = shared_from_this();
  co_await handle(GenerationEvent::started(), jobID, startedAt);
  co_await handle(GenerationEvent::progress(GenerationProgress("Upscaling picture")), jobID, startedAt);
  std::optional<RenderRecord> upscaled;
  enum class Outcome { done, cancelled, failed } outcome = Outcome::done;
  std::string failure;
  try {
    upscaled = co_await service->upscale(std::move(record), jobID);
  } catch (const LumoraCore::CancellationError&) {
    outcome = Outcome::cancelled;
  } catch (const std::exception& error) {
    outcome = Outcome::failed;
    failure = describe(error);
  }
  if (outcome == Outcome::done) {
    co_await handle(GenerationEvent::completed(std::move(*upscaled)), jobID, startedAt);
  } else if (outcome == Outcome::cancelled) {
    if (isCurrent(jobID) && generation_.as<StudioGenerationState::Running>()) {
      cancelledJobIDs.insert(jobID);
      setGeneration(StudioGenerationState::cancelling(jobID, std::nullopt));
    }
    co_await handle(GenerationEvent::cancellationAcknowledged(), jobID, startedAt);
  } else {
    failGeneration(jobID, failure, StudioFailure::Kind::generation);
  }
  finishResultUpscale(jobID);
}

void StudioStore::finishResultUpscale(const StudioJobID& jobID) {
  if (resultUpscaleJobID != jobID) return;
  resultUpscaleJobID.reset();
  if (generation_.as<StudioGenerationState::Failed>()) return;
  setUpscaleRecoverySource(std::nullopt);
}

std::optional<std::string> StudioStore::retryUnavailableReason() const {
  const auto& source = upscaleRecoverySource();
  if (!source) return StudioActionCatalog::action(StudioActionID::generate, *this).unavailableReason;
  return upscaleUnavailableReason(source);
}

Async<void> StudioStore::retryCurrentFailure() {
  auto self = shared_from_this();
  const auto* failed = generation_.as<StudioGenerationState::Failed>();
  if (!failed || failed->failure.recovery != StudioFailure::Recovery::retry) co_return;
  if (retryUnavailableReason()) co_return;
  if (!upscaleRecoverySource_) {
    co_await perform(StudioActionID::generate);
  } else {
    startResultUpscale(*upscaleRecoverySource_);
  }
}

// ----- Description refinement -----

Async<void> StudioStore::refineBrief() {
  auto self = shared_from_this();
  const std::string start = Platform::Text::trimmed(draft_.visualBrief);
  if (start.empty() || generation_.isActive() || assistant_.isRefining()) co_return;
  LumoraCore::TaskHandle prefetch = expansionPrefetchTask;
  prefetch.cancel();
  expansionPrefetchTask = {};
  cancelAssistant();
  const Platform::UUID requestID = freshUUID();
  assistantRequestID = requestID;
  setAssistant(AssistantState{AssistantState::Refining{}});
  auto task = spawnWeak([prefetch, draft = draft_, requestID, start](std::shared_ptr<StudioStore> store) {
    return store->runRefinement(prefetch, draft, requestID, start);
  });
  assistantTask = task;
  co_await task.join();
}

Async<void> StudioStore::runRefinement(LumoraCore::TaskHandle prefetch, GenerationDraft draft, Platform::UUID requestID,
                                       std::string startBrief) {
  auto self = shared_from_this();
  // The superseded prefetch ends first, so the assistant never serves both at once.
  if (prefetch) co_await prefetch.join();
  if (co_await LumoraCore::isCancelled()) {
    finishAssistantRequest(requestID, std::nullopt);
    co_return;
  }
  std::optional<AssistantRefinement> result;
  enum class Outcome { ok, cancelled, tooLong, failed } outcome = Outcome::ok;
  std::string failure;
  try {
    result = co_await services_->assistant->refineBrief(draft);
  } catch (const LumoraCore::CancellationError&) {
    outcome = Outcome::cancelled;
  } catch (const AssistantRefineError& error) {
    outcome = error.kind() == AssistantRefineError::Kind::briefTooLong ? Outcome::tooLong : Outcome::failed;
    failure = describe(error);
  } catch (const std::exception& error) {
    outcome = Outcome::failed;
    failure = describe(error);
  }
  switch (outcome) {
    case Outcome::ok: break;
    case Outcome::cancelled: finishAssistantRequest(requestID, std::nullopt); co_return;
    case Outcome::tooLong:
      finishAssistantRequest(requestID, std::nullopt);
      setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::assistant,
                                 "Description is too long to enhance. It will still be used as written."});
      co_return;
    case Outcome::failed:
      finishAssistantRequest(requestID, failure);
      setPresentationItem(errorItem("Couldn’t Enhance Description", failure));
      co_return;
  }
  // The main thread ran other work during the wait: apply only a result that is still wanted.
  if ((co_await LumoraCore::isCancelled()) || assistantRequestID != requestID ||
      Platform::Text::trimmed(draft_.visualBrief) != startBrief) {
    finishAssistantRequest(requestID, std::nullopt);
    co_return;
  }
  const std::string refined = Platform::Text::trimmed(result->brief);
  if (refined == startBrief) {
    finishAssistantRequest(requestID, std::nullopt);
    setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::assistant, "Unchanged"});
    co_return;
  }
  const std::string before = draft_.visualBrief;
  const StudioDuration duration = result->duration;
  auto edit = [refined](GenerationDraft& d) {
    d.visualBrief = refined;
    d.effectiveBrief.reset();
  };
  auto afterSave = [this, before, refined, duration, requestID] { applyRefinement(before, refined, duration, requestID); };
  if (!(co_await updateDraft(std::move(edit), false, std::move(afterSave)))) finishAssistantRequest(requestID, std::nullopt);
}

void StudioStore::applyRefinement(const std::string& before, const std::string& refined, StudioDuration duration,
                                  const Platform::UUID& requestID) {
  refinementUndo = RefinementUndo{before, refined, duration};
  setExpansionStage(std::nullopt);
  expansionSuppressedBrief.reset();
  finishAssistantRequest(requestID, std::nullopt);
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::assistant, "Description enriched"});
  prepareConditioning(draft_);
}

void StudioStore::finishAssistantRequest(const Platform::UUID& requestID, std::optional<std::string> failure) {
  if (assistantRequestID != requestID) return;
  assistantTask = {};
  assistantRequestID.reset();
  if (failure) {
    setAssistant(AssistantState{AssistantState::Failed{std::move(*failure)}});
  } else {
    setAssistant(AssistantState{AssistantState::Idle{}});
  }
}

Async<void> StudioStore::undoRefinement() {
  auto self = shared_from_this();
  if (!refinementUndo || draft_.visualBrief != refinementUndo->refinedBrief) co_return;
  cancelAssistant();
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = {};
  discardPreparedConditioning();
  auto edit = [brief = refinementUndo->brief](GenerationDraft& d) {
    d.visualBrief = brief;
    d.effectiveBrief.reset();
  };
  co_await updateDraft(std::move(edit), false, [this] { finishRefinementRevert(); });
}

void StudioStore::finishRefinementRevert() {
  refinementUndo.reset();
  setExpansionStage(std::nullopt);
  expansionSuppressedBrief.reset();
  prefetchExpansion(draft_);
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::refinementReverted, "Refinement reverted"});
}

// ----- Prompt expansion -----

namespace {

bool isSettled(const ExpansionCacheEntry& entry) {
  return !std::holds_alternative<ExpansionCacheEntry::Unavailable>(entry.outcome);
}

// The expansion an accepted entry carries when it differs from the brief; none otherwise.
std::optional<std::string> usedExpansion(const ExpansionCacheEntry& entry, const std::string& brief) {
  const auto* accepted = std::get_if<ExpansionCacheEntry::Accepted>(&entry.outcome);
  if (!accepted || accepted->expanded.empty() || accepted->expanded == brief) return std::nullopt;
  return accepted->expanded;
}

Async<void> sleepOnWorker(std::chrono::milliseconds duration) {
  auto pause = [duration](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
  };
  co_await LumoraCore::onWorker(std::move(pause));
}

// Holds the store weakly while it waits for the superseded prefetch, so a released store is not
// kept alive by a job that has not begun.
Async<void> expansionJob(std::weak_ptr<StudioStore> weak, LumoraCore::TaskHandle prefetch, StudioJobID jobID,
                         GenerationDraft draft, std::string brief, GenerationRequest request,
                         StudioStore::Instant startedAt) {
  if (prefetch) co_await prefetch.join();
  if (auto store = weak.lock()) {
    co_await store->runExpandedGeneration(jobID, std::move(draft), std::move(brief), std::move(request), startedAt);
  }
  auto store = weak.lock();
  if (!store) co_return;
  const auto& state = store->generation();
  if (state.jobID() == jobID && state.as<StudioGenerationState::Cancelling>()) co_await store->finishCancellation(jobID);
}

}  // namespace

void StudioStore::prefetchExpansion(const GenerationDraft& draft) {
  if (cloudIsSelected() || !imageStudioIsActive_ || imageWorkUnavailableReason() || !expansionEnabled_) return;
  if (expansionRuntimeReady == false) return;
  std::string brief = Platform::Text::trimmed(draft.visualBrief);
  if (Platform::Text::characterCount(brief) < 3) return;
  if (auto cached = expansionCache.entry(brief); cached && isSettled(*cached)) return;
  expansionPrefetchTask.cancel();
  expansionPrefetchTask = spawnWeak([brief](std::shared_ptr<StudioStore> store) {
    return store->runExpansionPrefetch(brief);
  });
}

Async<void> StudioStore::runExpansionPrefetch(std::string brief) {
  auto self = shared_from_this();
  // Only a pause in typing reaches the assistant: every edit cancels this wait.
  if (expansionSleep_) {
    co_await expansionSleep_(std::chrono::milliseconds(650));
  } else {
    co_await sleepOnWorker(std::chrono::milliseconds(650));
  }
  if (co_await LumoraCore::isCancelled()) co_return;
  (void)co_await resolveExpansion(std::move(brief));
}

Async<ExpansionCacheEntry> StudioStore::resolveExpansion(std::string brief) {
  auto self = shared_from_this();
  if (auto cached = expansionCache.entry(brief); cached && isSettled(*cached)) co_return *cached;
  GenerationDraft request = draft_;
  request.visualBrief = brief;
  request.effectiveBrief.reset();
  auto record = [&](ExpansionCacheEntry::Outcome outcome, bool keep) {
    ExpansionCacheEntry entry{brief, std::move(outcome), services_->clock->now()};
    if (keep) expansionCache.store(entry);
    return entry;
  };

  std::optional<AssistantRefinement> result;
  std::optional<AssistantRefineError> refusal;
  bool cancelled = false;
  bool failed = false;
  try {
    result = co_await services_->assistant->refineBrief(std::move(request));
  } catch (const LumoraCore::CancellationError&) {
    cancelled = true;
  } catch (const AssistantRefineError& error) {
    refusal = error;
  } catch (const std::exception&) {
    failed = true;
  }
  if (result) {
    const std::string expanded = Platform::Text::trimmed(result->brief);
    if (expanded.empty() || expanded == brief) {
      expansionRuntimeReady = true;
      co_return record(ExpansionCacheEntry::Accepted{brief, result->duration}, true);
    }
    try {
      ExpansionAcceptance::check(brief, expanded);
      expansionRuntimeReady = true;
      co_return record(ExpansionCacheEntry::Accepted{expanded, result->duration}, true);
    } catch (const AssistantRefineError& error) {
      refusal = error;
    }
  }
  if (cancelled) co_return record(ExpansionCacheEntry::Unavailable{"Cancelled"}, false);
  if (refusal && refusal->kind() == AssistantRefineError::Kind::anatomyContractViolation) {
    expansionRuntimeReady = true;
    co_return record(ExpansionCacheEntry::Rejected{refusal->reason()}, true);
  }
  if (refusal) {  // briefTooLong
    expansionRuntimeReady = true;
    co_return record(ExpansionCacheEntry::Unavailable{"Description is longer than the expansion context"}, false);
  }
  (void)failed;
  expansionRuntimeReady = false;
  co_return record(ExpansionCacheEntry::Unavailable{"Expansion unavailable"}, true);
}

void StudioStore::applyExpansion(const ExpansionCacheEntry& entry, const std::string& brief, const StudioJobID& jobID) {
  if (!isCurrent(jobID)) return;
  if (Platform::Text::trimmed(draft_.visualBrief) != brief) return;
  std::optional<std::string> reason;
  std::string stage;
  if (const auto* rejected = std::get_if<ExpansionCacheEntry::Rejected>(&entry.outcome)) {
    reason = rejected->reason;
    stage = "Expansion rejected. Used as written";
  } else if (const auto* unavailable = std::get_if<ExpansionCacheEntry::Unavailable>(&entry.outcome)) {
    reason = unavailable->reason;
    stage = "Expansion unavailable. Used as written";
  }
  if (reason) {
    modifyDraft([](GenerationDraft& d) { d.effectiveBrief.reset(); });
    setExpansionStage(ExpansionStage{ExpansionStage::Skipped{stage}});
    setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::assistant, *reason + ". Used as written"});
    return;
  }
  auto expansion = usedExpansion(entry, brief);
  modifyDraft([&](GenerationDraft& d) { d.effectiveBrief = expansion; });
  setExpansionStage(std::nullopt);
}

Async<void> StudioStore::cancelBackgroundPreparation() {
  auto self = shared_from_this();
  auto prefetch = expansionPrefetchTask;
  prefetch.cancel();
  expansionPrefetchTask = {};
  auto refinement = assistantTask;
  cancelAssistant();
  auto preparation = conditioningPreparationTask;
  preparation.cancel();
  conditioningPreparationTask = {};
  if (prefetch) co_await prefetch.join();
  if (refinement) co_await refinement.join();
  if (preparation) co_await preparation.join();
  co_await services_->generation->discardPreparedConditioning();
}

void StudioStore::expandThenGenerate(std::string brief) {
  if (generation_.isActive()) return;
  const auto* ready = readiness_.as<StudioReadiness::Ready>();
  if (!ready) return;
  GenerationDraft copy = draft_;
  conditioningPreparationTask.cancel();
  conditioningPreparationTask = {};
  const std::uint64_t seed = services_->randomSeeds->nextSeed();
  std::optional<GenerationRequest> request;
  try {
    request = services_->requests->makeRequest(copy, ready->report, seed);
  } catch (const std::exception& error) {
    refuseGeneration(describe(error));
    return;
  }
  const StudioJobID jobID{freshUUID()};
  const Instant startedAt = monotonicNow_();
  setCapturedRequest(*request);
  auto prefetch = expansionPrefetchTask;
  prefetch.cancel();
  expansionPrefetchTask = {};
  setGeneration(StudioGenerationState::preparing(jobID));
  auto main = main_.lock();
  if (!main) return;
  generationTask = LumoraCore::spawn(main, expansionJob(weak_from_this(), prefetch, jobID, std::move(copy),
                                                        std::move(brief), std::move(*request), startedAt));
}

Async<void> StudioStore::runExpandedGeneration(StudioJobID jobID, GenerationDraft draft, std::string brief,
                                               GenerationRequest request, Instant startedAt) {
  auto self = shared_from_this();
  if ((co_await LumoraCore::isCancelled()) || !isCurrent(jobID) || !generation_.as<StudioGenerationState::Preparing>()) {
    co_await finishCancellation(jobID);
    co_return;
  }
  std::optional<ExpansionCacheEntry> entry = expansionCache.entry(brief);
  if (!entry || !isSettled(*entry)) {
    setExpansionStage(ExpansionStage{ExpansionStage::Expanding{}});
    entry = co_await resolveExpansion(brief);
    if ((co_await LumoraCore::isCancelled()) || !isCurrent(jobID)) {
      co_await finishCancellation(jobID);
      co_return;
    }
  }
  applyExpansion(*entry, brief, jobID);
  if ((co_await LumoraCore::isCancelled()) || !isCurrent(jobID)) {
    co_await finishCancellation(jobID);
    co_return;
  }
  // The job runs on the draft as it was at Create; later edits do not enter it.
  const auto expansion = usedExpansion(*entry, brief);
  draft.effectiveBrief = expansion;
  prepareConditioning(draft);
  if (!isCurrent(jobID) || !generation_.as<StudioGenerationState::Preparing>()) co_return;
  auto fields = request.fields();
  fields.visualBrief = expansion ? *expansion : brief;
  fields.sourceBrief = expansion ? std::optional(brief) : std::nullopt;
  GenerationRequest rebuilt(fields);
  setCapturedRequest(rebuilt);
  co_await runGeneration(jobID, std::move(rebuilt), startedAt);
}

Async<void> StudioStore::finishCancellation(StudioJobID jobID) {
  if (!isCurrent(jobID)) co_return;
  discardPreparedConditioning();
  setExpansionStage(std::nullopt);
  finishGeneration(StudioGenerationState::idle());
  if (!persistingJobIDs.contains(jobID)) cancelledJobIDs.erase(jobID);
  setFeedback(StudioFeedback{freshUUID(), StudioFeedback::Kind::cancelled, "Generation cancelled"});
}

std::vector<ReferenceAssetDescriptor> StudioStore::editAttachments(const GenerationRequest& request) {
  std::vector<ReferenceAssetDescriptor> assets;
  if (request.referenceAsset()) assets.push_back(*request.referenceAsset());
  if (request.inpaintMaskAsset()) assets.push_back(*request.inpaintMaskAsset());
  for (const auto& reference : request.styleReferences()) assets.push_back(reference);
  return assets;
}


void StudioStore::retireEditAssets(const std::vector<ReferenceAssetDescriptor>& assets) {
  cleanUpReplacedPictures(assets);
}

void StudioStore::cleanUpReplacedPictures(const std::vector<ReferenceAssetDescriptor>& assets) {
  auto lines = removeUnreferencedPictures(assets);
  if (lines.empty()) return;
  setPresentationItem(
      errorItem("Picture Cleanup Failed", StudioError(editAssetsErrorDomain, 3, joinedLines(lines)).what()));
}

void StudioStore::cleanUpDiscardedPictures(const std::vector<ReferenceAssetDescriptor>& assets) {
  const auto shown = presentationItem_;
  auto lines = removeUnreferencedPictures(assets);
  if (lines.empty()) return;
  const std::string text = "Picture cleanup failed:\n" + joinedLines(lines);
  if (shown) {
    if (const auto* error = shown->as<PresentationItem::Error>()) {
      setPresentationItem(PresentationItem{PresentationItem::Error{error->id, error->title, error->message + "\n" + text}});
      return;
    }
  }
  setPresentationItem(errorItem("Picture Cleanup Failed", StudioError(editAssetsErrorDomain, 3, text).what()));
}

std::vector<std::string> StudioStore::removeUnreferencedPictures(const std::vector<ReferenceAssetDescriptor>& assets) {
  std::vector<std::string> lines;
  std::set<std::string> seenFilenames;
  for (const auto& asset : assets) {
    if (!seenFilenames.insert(asset.filename).second) continue;
    try {
      removePictureIfUnreferenced(asset);
    } catch (const std::exception& error) {
      std::string line = asset.filename + ": " + describe(error);
      storeLog().error("Picture cleanup failed: {}", line);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void StudioStore::removePictureIfUnreferenced(const ReferenceAssetDescriptor& picture) {
  if (anyMatches(draft_.allReferenceAssets(), picture)) return;
  if (draftUndo_ && anyMatches(draftUndo_->allReferenceAssets(), picture)) return;
  if (capturedRequest_ && requestRefersTo(*capturedRequest_, picture)) return;
  if (anyMatches(pendingCloudReferences_, picture)) return;
  for (const auto& record : history_) {
    if (recordRefersTo(record, picture)) return;
  }
  for (const auto& deletion : deletionUndo_) {
    if (recordRefersTo(deletion.record, picture)) return;
  }
  if (!services_->editAssets) throw StudioError(editAssetsErrorDomain, 1, "Picture import is unavailable in this build.");
  services_->editAssets->removePicture(picture);
}

}  // namespace LumoraPresentation
