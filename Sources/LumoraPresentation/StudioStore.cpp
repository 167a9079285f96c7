#include "LumoraPresentation/StudioStore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "LumoraCore/Error.h"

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
      draftTurn_(std::make_shared<DraftTurn>()), draft_(std::move(draft)) {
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
  if (assistantTask) {
    assistantTask.cancel();
    assistantTask = {};
  }
  assistantRequestID.reset();
  if (assistant_.isRefining()) setAssistant(AssistantState{AssistantState::Idle{}});
}

void StudioStore::discardPreparedConditioning() {
  conditioningPreparationTask.cancel();
  conditioningPreparationTask = {};
  spawnWeak([](std::shared_ptr<StudioStore> store) { return store->services_->generation->discardPreparedConditioning(); });
}

void StudioStore::restartConditioningPreparation() {
  conditioningPreparationTask.cancel();
  conditioningPreparationTask = {};
  conditioningPreparationTask = spawnWeak([](std::shared_ptr<StudioStore> store) -> Async<void> {
    const auto* ready = store->readiness_.as<StudioReadiness::Ready>();
    if (!ready) co_return;
    std::optional<GenerationRequest> request;
    try {
      request = store->services_->requests->makeRequest(store->draft_, ready->report, 0);
    } catch (const std::exception&) {
      // A draft that cannot become a request has nothing to prepare; Create reports why.
      co_return;
    }
    co_await store->services_->generation->prepareConditioning(*request);
    if (!(co_await LumoraCore::isCancelled())) store->conditioningPreparationTask = {};
  });
}

void StudioStore::prefetchExpansion(const GenerationDraft&) {
  // The description expansion is not part of this store yet: there is nothing to prefetch.
}

std::vector<ReferenceAssetDescriptor> StudioStore::editAttachments(const GenerationRequest& request) {
  std::vector<ReferenceAssetDescriptor> assets;
  if (request.referenceAsset()) assets.push_back(*request.referenceAsset());
  if (request.inpaintMaskAsset()) assets.push_back(*request.inpaintMaskAsset());
  for (const auto& reference : request.styleReferences()) assets.push_back(reference);
  return assets;
}

void StudioStore::retireEditAssets(const std::vector<ReferenceAssetDescriptor>& assets) {
  if (assets.empty() || !services_->editAssets) return;
  // Everything the store still refers to, by identity.
  std::vector<ReferenceAssetDescriptor> referenced = draft_.allReferenceAssets();
  auto add = [&](const std::vector<ReferenceAssetDescriptor>& more) {
    referenced.insert(referenced.end(), more.begin(), more.end());
  };
  if (draftUndo_) add(draftUndo_->allReferenceAssets());
  if (capturedRequest_) add(editAttachments(*capturedRequest_));
  add(pendingCloudReferences_);
  for (const auto& record : history_) {
    if (record.effectiveRequest) add(editAttachments(*record.effectiveRequest));
  }
  for (const auto& deletion : deletionUndo_) {
    if (deletion.record.effectiveRequest) add(editAttachments(*deletion.record.effectiveRequest));
  }
  std::vector<ReferenceAssetDescriptor> distinct;
  for (const auto& asset : assets) {
    auto sameID = [&](const ReferenceAssetDescriptor& other) { return other.id == asset.id; };
    if (std::any_of(distinct.begin(), distinct.end(), sameID)) continue;
    distinct.push_back(asset);
  }
  std::vector<std::string> failures;
  for (const auto& asset : distinct) {
    auto sameID = [&](const ReferenceAssetDescriptor& other) { return other.id == asset.id; };
    if (std::any_of(referenced.begin(), referenced.end(), sameID)) continue;
    try {
      services_->editAssets->removePicture(asset);
    } catch (const std::exception& error) {
      failures.push_back(describe(error));
    }
  }
  if (failures.empty()) return;
  std::string message;
  for (const auto& failure : failures) {
    if (!message.empty()) message += '\n';
    message += failure;
  }
  setPresentationItem(errorItem("Picture Cleanup Failed", message));
}

}  // namespace LumoraPresentation
