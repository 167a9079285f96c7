#pragma once
// The picture studio's state and the operations that drive it: storage load, draft updates,
// readiness, one generation job at a time with its cancellation, and the timing ledger.
//
// Threading and lifetime: a store lives on the main thread and is only touched there. Create it
// with `StudioStore::make` (it must be owned by a `std::shared_ptr`: its tasks hold it weakly
// until they start). Its tasks run on the given main executor, which the caller keeps alive (the
// store holds it weakly; once it is gone the store starts no task); destroying the store cancels its
// four long-lived tasks without waiting. Operations never throw to the views: outcomes reach the
// user as `feedback`, an error `presentationItem` or a failed `generation`.
//
// Observation: reading an observed field reports a read to `observation()`, assigning reports a
// will-change/did-change bracket only when the value changes — except `storageState`,
// `deletionUndo`, `setSizeEntryFailure` and `modifyDraft`, which always report.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "LumoraCore/Async.h"
#include "LumoraCore/AsyncChannel.h"
#include "LumoraCore/Executor.h"
#include "LumoraDomain/EditMode.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/ImagePictureCapabilities.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraPresentation/DraftReadinessSelection.h"
#include "LumoraPresentation/ExpansionCache.h"
#include "LumoraPresentation/GenerationEvent.h"
#include "LumoraPresentation/StudioJobID.h"
#include "LumoraPresentation/StudioObservation.h"
#include "LumoraPresentation/StudioServices.h"
#include "LumoraPresentation/StudioStates.h"
#include "LumoraPresentation/UserSettings.h"

namespace LumoraPresentation {

class StudioStore : public std::enable_shared_from_this<StudioStore> {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  static constexpr const char* expansionSettingKey = "lumora.studio.expandBriefBeforeGenerating.v3";

  // `main` runs the store's tasks; `settings` holds the brief-expansion setting.
  static std::shared_ptr<StudioStore> make(LumoraDomain::GenerationDraft draft, std::shared_ptr<StudioServices> services,
                                           std::shared_ptr<LumoraCore::MainExecutor> main,
                                           std::shared_ptr<UserSettings> settings);
  ~StudioStore();
  StudioStore(const StudioStore&) = delete;
  StudioStore& operator=(const StudioStore&) = delete;

  ObservationRegistrar& observation() { return registrar_; }
  const StudioServices& services() const { return *services_; }

  // ----- Observed fields: read, assign (change-only unless noted) -----
  const LumoraDomain::GenerationDraft& draft() const { return read(StudioField::draft, draft_); }
  void setDraft(LumoraDomain::GenerationDraft value);
  // Hands the draft to `edit` in place; always reports a change.
  void modifyDraft(const std::function<void(LumoraDomain::GenerationDraft&)>& edit);
  bool seedEntryIsValid() const { return read(StudioField::seedEntryIsValid, seedEntryIsValid_); }
  const std::map<Platform::UUID, std::string>& sizeEntryFailures() const {
    return read(StudioField::sizeEntryFailures, sizeEntryFailures_);
  }
  bool imageStudioIsActive() const { return read(StudioField::imageStudioIsActive, imageStudioIsActive_); }
  const StudioStorageState& storageState() const { return read(StudioField::storageState, storageState_); }
  void setStorageState(StudioStorageState value);  // always reports
  const std::optional<std::string>& imageWorkPauseReason() const {
    return read(StudioField::imageWorkPauseReason, imageWorkPauseReason_);
  }
  const StudioReadiness& readiness() const { return read(StudioField::readiness, readiness_); }
  void setReadiness(StudioReadiness value) { assign(StudioField::readiness, readiness_, std::move(value)); }
  const StudioGenerationState& generation() const { return read(StudioField::generation, generation_); }
  void setGeneration(StudioGenerationState value) { assign(StudioField::generation, generation_, std::move(value)); }
  const std::optional<LumoraDomain::GenerationRequest>& capturedRequest() const {
    return read(StudioField::capturedRequest, capturedRequest_);
  }
  // Retires the edit pictures of a replaced request that nothing else refers to.
  void setCapturedRequest(std::optional<LumoraDomain::GenerationRequest> value);
  const std::optional<LumoraDomain::RenderRecordID>& selectedRenderID() const {
    return read(StudioField::selectedRenderID, selectedRenderID_);
  }
  void setSelectedRenderID(std::optional<LumoraDomain::RenderRecordID> value) {
    assign(StudioField::selectedRenderID, selectedRenderID_, std::move(value));
  }
  const std::vector<LumoraDomain::RenderRecord>& history() const { return read(StudioField::history, history_); }
  void setHistory(std::vector<LumoraDomain::RenderRecord> value) { assign(StudioField::history, history_, std::move(value)); }
  const AssistantState& assistant() const { return read(StudioField::assistant, assistant_); }
  void setAssistant(AssistantState value) { assign(StudioField::assistant, assistant_, std::move(value)); }
  const std::optional<PresentationItem>& presentationItem() const {
    return read(StudioField::presentationItem, presentationItem_);
  }
  void setPresentationItem(std::optional<PresentationItem> value) {
    assign(StudioField::presentationItem, presentationItem_, std::move(value));
  }
  const std::optional<StudioFeedback>& feedback() const { return read(StudioField::feedback, feedback_); }
  void setFeedback(std::optional<StudioFeedback> value) { assign(StudioField::feedback, feedback_, std::move(value)); }
  bool maskIsSaving() const { return read(StudioField::maskIsSaving, maskIsSaving_); }
  void setMaskIsSaving(bool value) { assign(StudioField::maskIsSaving, maskIsSaving_, value); }
  bool maskEditorVisible() const { return read(StudioField::maskEditorVisible, maskEditorVisible_); }
  void setMaskEditorVisible(bool value) { assign(StudioField::maskEditorVisible, maskEditorVisible_, value); }
  double maskBrushWidth() const { return read(StudioField::maskBrushWidth, maskBrushWidth_); }
  void setMaskBrushWidth(double value) { assign(StudioField::maskBrushWidth, maskBrushWidth_, value); }
  bool maskToolIsEraser() const { return read(StudioField::maskToolIsEraser, maskToolIsEraser_); }
  void setMaskToolIsEraser(bool value) { assign(StudioField::maskToolIsEraser, maskToolIsEraser_, value); }
  const std::optional<LumoraDomain::EditMode>& queuedEditMode() const {
    return read(StudioField::queuedEditMode, queuedEditMode_);
  }
  void setQueuedEditMode(std::optional<LumoraDomain::EditMode> value) {
    assign(StudioField::queuedEditMode, queuedEditMode_, value);
  }
  const std::vector<LumoraDomain::ReferenceAssetDescriptor>& pendingCloudReferences() const {
    return read(StudioField::pendingCloudReferences, pendingCloudReferences_);
  }
  void setPendingCloudReferences(std::vector<LumoraDomain::ReferenceAssetDescriptor> value) {
    assign(StudioField::pendingCloudReferences, pendingCloudReferences_, std::move(value));
  }
  const std::optional<LumoraDomain::RenderRecord>& upscaleRecoverySource() const {
    return read(StudioField::upscaleRecoverySource, upscaleRecoverySource_);
  }
  void setUpscaleRecoverySource(std::optional<LumoraDomain::RenderRecord> value) {
    assign(StudioField::upscaleRecoverySource, upscaleRecoverySource_, std::move(value));
  }
  bool expansionEnabled() const { return read(StudioField::expansionEnabled, expansionEnabled_); }
  // The store's own direct write: saves nothing and starts nothing.
  void setExpansionEnabled(bool value) { assign(StudioField::expansionEnabled, expansionEnabled_, value); }
  const std::optional<ExpansionStage>& expansionStage() const { return read(StudioField::expansionStage, expansionStage_); }
  void setExpansionStage(std::optional<ExpansionStage> value) {
    assign(StudioField::expansionStage, expansionStage_, std::move(value));
  }
  const std::optional<LumoraDomain::GenerationDraft>& draftUndo() const { return read(StudioField::draftUndo, draftUndo_); }
  // Queues the replaced snapshot's pictures in `discardedUndoAssets` (also when equal).
  void setDraftUndo(std::optional<LumoraDomain::GenerationDraft> value);
  bool draftUndoIsPictureChange() const {
    return read(StudioField::draftUndoIsPictureChange, draftUndoIsPictureChange_);
  }
  void setDraftUndoIsPictureChange(bool value) {
    assign(StudioField::draftUndoIsPictureChange, draftUndoIsPictureChange_, value);
  }
  const std::vector<HistoryDeletion>& deletionUndo() const { return read(StudioField::deletionUndo, deletionUndo_); }
  // Always reports; queues the pictures of replaced entries that carry a request.
  void setDeletionUndo(std::vector<HistoryDeletion> value);

  // ----- Plain state, read and written directly by the store's operations -----
  std::set<Platform::UUID> invalidSeedEditors;
  bool storageLoadStarted = false;
  std::optional<DraftReadinessSelection> readinessSelection;
  std::uint64_t readinessRevision = 0;
  LumoraCore::TaskHandle generationTask;
  std::unordered_set<StudioJobID> cancelledJobIDs;
  std::unordered_set<StudioJobID> persistingJobIDs;
  std::optional<StudioJobID> cloudGenerationJobID;
  std::optional<StudioJobID> resultUpscaleJobID;
  LumoraCore::TaskHandle assistantTask;
  LumoraCore::TaskHandle expansionPrefetchTask;
  LumoraCore::TaskHandle conditioningPreparationTask;
  std::optional<Platform::UUID> assistantRequestID;
  std::optional<RefinementUndo> refinementUndo;
  std::optional<bool> expansionRuntimeReady;
  std::optional<std::string> expansionSuppressedBrief;
  std::vector<LumoraDomain::ReferenceAssetDescriptor> discardedUndoAssets;
  // What each description's last expansion attempt came to; emptied when an edit makes it stale.
  ExpansionCache expansionCache{64};
  // The timing ledger, seconds (each bounded to 64 entries by emptying it whole).
  std::unordered_map<LumoraDomain::RenderRecordID, double> publicationDurations;
  std::unordered_map<LumoraDomain::RenderRecordID, double> acceptanceToHistoryDurations;
  std::unordered_map<LumoraDomain::RenderRecordID, std::map<std::string, double>> generationPhaseDurations;
  std::unordered_map<StudioJobID, double> serviceStartLags;

  // ----- Hooks (replaced by the application and the cloud studio; main thread) -----
  std::function<std::optional<std::string>()> modelWorkAvailability = [] { return std::optional<std::string>(); };
  std::function<void()> cloudGenerate;  // empty: no cloud generation
  std::function<bool()> cloudIsSelected = [] { return false; };
  std::function<std::optional<std::string>()> cloudUnavailableReason = [] { return std::optional<std::string>(); };
  std::function<std::optional<LumoraDomain::ImagePictureCapabilities>()> cloudPictureCapabilities = [] {
    return std::optional<LumoraDomain::ImagePictureCapabilities>();
  };
  std::function<void()> selectLocalExecution = [] {};
  // The file system's readability test of a picture path (replaced by tests).
  std::function<bool(const std::string&)> isReadableFile = defaultIsReadableFile;
  static bool defaultIsReadableFile(const std::string& path);

  // ----- Settings -----
  void setImageStudioActive(bool active, std::optional<std::string> unavailableReason);
  void pauseImageWork(std::optional<std::string> reason);
  void setModelWorkAvailability(std::function<std::optional<std::string>()> hook) { modelWorkAvailability = std::move(hook); }
  // Stores (or with none removes) an editor's size failure; always reports.
  void setSizeEntryFailure(std::optional<std::string> failure, Platform::UUID owner);
  bool expandBeforeGenerating() const { return expansionEnabled(); }
  // Saves the setting, cancels the expansion prefetch, restarts conditioning preparation, clears
  // the expansion stage and, when switched on, prefetches for the draft. An equal value does nothing.
  void setExpandBeforeGenerating(bool enabled);

  // ----- Derived views -----
  std::optional<LumoraDomain::RenderRecord> selectedRecord() const;
  std::optional<std::string> imageWorkUnavailableReason() const;
  std::optional<std::string> imageOwnershipUnavailableReason() const;
  std::optional<std::string> modelWorkUnavailableReason() const { return modelWorkAvailability(); }
  std::optional<std::string> sizeEntryFailure() const;
  // The size failure to show: the first of the editors' sentences in ascending text order.
  std::optional<std::string> sizeEntryIssue() const { return sizeEntryFailure(); }
  // Why the mask cannot be used for an inpaint generation now; none outside inpaint mode.
  std::optional<std::string> maskEditingIssue() const;
  // The cloud lane's capabilities while it is selected, else the draft engine's.
  std::optional<LumoraDomain::ImagePictureCapabilities> pictureCapabilities() const;
  // None when the record can be upscaled now, else the first sentence that says why not.
  std::optional<std::string> upscaleUnavailableReason(const std::optional<LumoraDomain::RenderRecord>& record) const;
  bool canUndoDraft() const { return draftUndo().has_value(); }
  bool canUndoPictureChange() const { return draftUndoIsPictureChange() && draftUndo().has_value(); }
  bool canUndoDeletion() const { return !deletionUndo().empty(); }
  bool canUndoRefinement() const { return refinementUndo.has_value(); }
  std::optional<double> observedAcceptanceToHistorySeconds(const LumoraDomain::RenderRecordID& id) const;
  bool storageIsLoaded() const { return storageState().isLoaded(); }
  std::optional<std::string> storageFailure() const { return storageState().failure(); }
  StudioDockState dockState() const;

  // ----- Storage load, seed validity, description edits -----
  // Loads the stored draft and history once; after a failed load, the next call tries again.
  LumoraCore::Async<void> loadStorageIfNeeded();
  void setSeedEntryValid(bool valid, Platform::UUID editorID);
  void setVisualBrief(std::string text);
  void invalidateBriefDerivedState();

  // ----- Draft updates -----
  // Applies `edit` to a copy of the draft, saves it, and only then publishes it. Updates run one
  // at a time in call order, each on the draft as published by the one before, so an older draft
  // never reaches the file last. False when storage is not loaded or the save failed (then
  // "Couldn’t Save Draft" is presented and nothing changes).
  LumoraCore::Async<bool> updateDraft(std::function<void(LumoraDomain::GenerationDraft&)> edit, bool recordUndo,
                                      std::function<void()> afterSave = {});

  // ----- History selection, deletion and undo -----
  // Selects the record when it is in the history; none clears the selection.
  void select(std::optional<LumoraDomain::RenderRecordID> id);
  // Deletes the records of `ids` that the history holds now, one at a time in history order; the
  // targets are fixed when called. A failure rolls the batch back and presents "Couldn’t Delete".
  LumoraCore::Async<void> deleteRecords(std::unordered_set<LumoraDomain::RenderRecordID> ids);
  LumoraCore::Async<void> deleteRecord(LumoraDomain::RenderRecordID id);
  // Puts the last deleted batch back, entry by entry; stops at the first failure.
  LumoraCore::Async<void> restoreDeletion();
  LumoraCore::Async<void> undoDeletion() { return restoreDeletion(); }
  // Restores the draft-undo snapshot (a picture change: only the picture inputs).
  LumoraCore::Async<void> undoDraft();
  // Replaces the draft by a stored record's settings, keeping the old draft as the undo snapshot.
  LumoraCore::Async<void> useAsDraft(LumoraDomain::RenderRecordID id);

  // ----- Edit pictures -----
  // Imports are taken one at a time in call order, so two intakes never both pass the picture
  // limit with the same free slots. Failures are presented; nothing throws.
  LumoraCore::Async<void> importPicture(std::filesystem::path file);
  LumoraCore::Async<void> importPictures(std::vector<std::filesystem::path> files);
  LumoraCore::Async<void> replaceReference(LumoraDomain::ReferenceAssetDescriptor old, std::filesystem::path file);
  LumoraCore::Async<void> removeEditPicture();
  LumoraCore::Async<void> removeReference(LumoraDomain::ReferenceAssetDescriptor reference);
  // How many more style references the current model takes (0 or more).
  std::int64_t remainingPictureCapacity() const;
  // Holds the mode in `queuedEditMode` while the draft saves it.
  void setEditMode(LumoraDomain::EditMode mode);
  // Clamped to 0.1...0.95 (not a number: 0.1), written at once and saved in a task.
  void setReferenceStrength(double value);
  // The file picker's own failure; a cancellation shows nothing.
  void presentImportFailure(const std::exception& error);
  void reportPictureLimit(std::size_t selected, std::size_t accepted, std::size_t imported);

  // ----- Readiness -----
  LumoraCore::Async<void> probeReadiness();
  LumoraCore::Async<void> refreshReadiness() { return probeReadiness(); }

  // ----- Generation -----
  void beginGeneration(LumoraDomain::GenerationDraft draft);
  LumoraCore::Async<void> runGeneration(StudioJobID jobID, LumoraDomain::GenerationRequest request, Instant acceptedAt);
  LumoraCore::Async<void> handle(GenerationEvent event, StudioJobID jobID, Instant acceptedAt);
  LumoraCore::Async<void> persistCompletedRecord(LumoraDomain::RenderRecord record, StudioJobID jobID, Instant acceptedAt,
                                                 Instant receivedAt);
  void finishGeneration(StudioGenerationState state);
  void failGeneration(const StudioJobID& jobID, const std::string& description, StudioFailure::Kind kind);
  LumoraCore::Async<void> cancel();
  LumoraCore::Async<void> cleanUpCancelledResult(LumoraDomain::RenderRecord record, StudioJobID jobID,
                                                 std::optional<std::string> persistenceError);

  // ----- Actions -----
  // Builds the action through the catalogue; an unavailable one does nothing, one that needs a
  // confirmation presents it instead of running.
  LumoraCore::Async<void> perform(StudioActionID id);
  // The user accepted the confirmation: runs without asking the catalogue again.
  LumoraCore::Async<void> confirm(StudioActionID id);
  LumoraCore::Async<void> execute(StudioActionID id);
  // The generate row: refuses, hands off to the cloud or to expansion, or starts a local job.
  void generate();
  LumoraCore::Async<void> runPlatformOperation(PlatformOperation operation, StudioFeedback::Kind feedbackKind,
                                               std::optional<std::string> message);
  void presentError(const std::exception& error, const std::string& title);
  // Closes the item only when it is still the one with this identifier.
  void dismissPresentation(const Platform::UUID& id);
  void dismissFeedback(const Platform::UUID& id);
  LumoraCore::Async<void> dismissResult();
  LumoraCore::Async<void> cancelGeneration() { return cancel(); }
  // Hands the trimmed description to expansion before generating; see the expansion operations.
  void expandThenGenerate(std::string brief);

  // ----- Cloud job tracking -----
  // The cloud lane's job: reports phase texts through the progress function and returns the
  // finished record with its cloud provenance; a cancelled caller ends it with a cancellation.
  using CloudProgress = std::function<void(std::string)>;
  using CloudOperation = std::function<LumoraCore::Async<LumoraDomain::RenderRecord>(CloudProgress)>;
  // Tracks the job as the store's current one and returns when tracking has ended, or at once when
  // the store is busy. Cancelling the caller stops the tracking.
  LumoraCore::Async<void> runCloudJob(StudioJobID id, CloudOperation operation);
  void applyCloudProgress(const std::string& phase, const StudioJobID& jobID);
  void endCloudTracking(const StudioJobID& jobID);
  std::optional<StudioFailure> generationFailure() const;

  // ----- Result upscaling and retry -----
  std::optional<std::string> upscaleUnavailableReason() const { return upscaleUnavailableReason(selectedRecord()); }
  void upscaleSelectedPicture();
  // Starts an upscale of the record as a job of its own and waits for that job to end.
  LumoraCore::Async<void> upscale(LumoraDomain::RenderRecord record);
  void startResultUpscale(const LumoraDomain::RenderRecord& record);
  std::optional<std::string> retryUnavailableReason() const;
  LumoraCore::Async<void> retryCurrentFailure();

  // ----- Description refinement -----
  // Runs one refinement as a task and returns when it has ended. Its result is applied only while
  // it is still the current request and the description is unchanged.
  LumoraCore::Async<void> refineBrief();
  LumoraCore::Async<void> undoRefinement();
  // Only the state of the request `requestID` is changed; a late finish of an older one is ignored.
  void finishAssistantRequest(const Platform::UUID& requestID, std::optional<std::string> failure);

  // ----- Background preparation and edit pictures -----
  // Cancels a running refinement (which then finishes its own request) and suppresses automatic
  // expansion of the description it worked on.
  void cancelAssistant();
  void discardPreparedConditioning();
  // Discards, then prepares the conditioning of the request `draft` would make, when local work
  // could run it now.
  void prepareConditioning(const LumoraDomain::GenerationDraft& draft);
  void restartConditioningPreparation() { prepareConditioning(draft_); }
  // Starts a quiet expansion of the draft's description after a 650 ms pause, when local work
  // could use it and no settled outcome is cached.
  void prefetchExpansion(const LumoraDomain::GenerationDraft& draft);
  // The cached settled outcome of the trimmed brief, or a fresh attempt through the assistant and
  // the acceptance rule. Never fails.
  LumoraCore::Async<ExpansionCacheEntry> resolveExpansion(std::string brief);
  // Shows an outcome on the live draft, only while `jobID` is current and the description is `brief`.
  void applyExpansion(const ExpansionCacheEntry& entry, const std::string& brief, const StudioJobID& jobID);
  // Stops the prefetch, the refinement and the conditioning preparation, waits for them, and asks
  // the generation service to drop prepared conditioning.
  LumoraCore::Async<void> cancelBackgroundPreparation();
  // Ends a job cancelled before the generation service took it over.
  LumoraCore::Async<void> finishCancellation(StudioJobID jobID);
  LumoraCore::Async<void> runExpandedGeneration(StudioJobID jobID, LumoraDomain::GenerationDraft draft,
                                                std::string brief, LumoraDomain::GenerationRequest request,
                                                Instant startedAt);
  // Pictures are deleted only when nothing in the store refers to them (by id or file name): the
  // draft, the draft-undo snapshot, the captured request, a pending cloud job, the history and the
  // undoable deletions.
  static constexpr const char* editAssetsErrorDomain = "StudioEditAssets";
  // Failures are presented as "Picture Cleanup Failed", one line per file.
  void cleanUpReplacedPictures(const std::vector<LumoraDomain::ReferenceAssetDescriptor>& assets);
  void retireEditAssets(const std::vector<LumoraDomain::ReferenceAssetDescriptor>& assets);
  // For pictures a failed draft update did not take: failures extend the error already shown.
  void cleanUpDiscardedPictures(const std::vector<LumoraDomain::ReferenceAssetDescriptor>& assets);
  // The failure lines ("<file name>: <reason>"); a file name repeated in the list is tried once.
  std::vector<std::string> removeUnreferencedPictures(const std::vector<LumoraDomain::ReferenceAssetDescriptor>& assets);
  void removePictureIfUnreferenced(const LumoraDomain::ReferenceAssetDescriptor& picture);
  static std::vector<LumoraDomain::ReferenceAssetDescriptor> editAttachments(const LumoraDomain::GenerationRequest& request);

  // ----- Seams for the shell and for tests -----
  // The monotonic clock of the timing ledger.
  void setMonotonicClock(std::function<Instant()> now) { monotonicNow_ = std::move(now); }
  // The pause before a prefetch asks the assistant; must end early when its task is cancelled.
  void setExpansionSleep(std::function<LumoraCore::Async<void>(std::chrono::milliseconds)> sleep) {
    expansionSleep_ = std::move(sleep);
  }
  // Where the ledger line goes (standard output unless replaced).
  void setLedgerSink(std::function<void(const std::string&)> sink) { ledgerSink_ = std::move(sink); }
  // None once the executor is gone (the application is shutting down).
  std::shared_ptr<LumoraCore::MainExecutor> mainExecutor() const { return main_.lock(); }

 private:
  StudioStore(LumoraDomain::GenerationDraft draft, std::shared_ptr<StudioServices> services,
              std::shared_ptr<LumoraCore::MainExecutor> main, std::shared_ptr<UserSettings> settings);

  template <class T>
  const T& read(StudioField field, const T& slot) const {
    registrar_.access(field);
    return slot;
  }
  template <class T>
  void assign(StudioField field, T& slot, T value) {
    if (slot == value) {
      slot = std::move(value);
      return;
    }
    registrar_.willChange(field);
    slot = std::move(value);
    registrar_.didChange(field);
  }

  LumoraCore::TaskHandle spawnWeak(std::function<LumoraCore::Async<void>(std::shared_ptr<StudioStore>)> body);
  Platform::UUID freshUUID() { return services_->uuids->makeUUID(); }
  PresentationItem errorItem(std::string title, std::string message);
  bool isCurrent(const StudioJobID& jobID) const;
  // Idle, the job leaves `cancelledJobIDs` unless its result is being stored, "Generation cancelled".
  void endCancelledJob(const StudioJobID& jobID);
  void recordStartLag(const StudioJobID& jobID, Instant acceptedAt);
  void publishTimings(const LumoraDomain::RenderRecord& record, const StudioJobID& jobID, Instant acceptedAt,
                      double receiveToPersist, double historyCommit);
  double secondsSince(Instant start) const;

  ObservationRegistrar registrar_;
  std::shared_ptr<StudioServices> services_;
  // Held weakly: the executor owns the store's tasks, and those tasks hold the store.
  std::weak_ptr<LumoraCore::MainExecutor> main_;
  std::shared_ptr<UserSettings> settings_;
  std::function<Instant()> monotonicNow_ = [] { return Clock::now(); };
  std::function<void(const std::string&)> ledgerSink_;
  std::function<LumoraCore::Async<void>(std::chrono::milliseconds)> expansionSleep_;

  // Draft updates take turns, first come first served.
  struct DraftTurn;
  std::shared_ptr<DraftTurn> draftTurn_;
  // Picture imports take turns the same way.
  std::shared_ptr<DraftTurn> importTurn_;
  LumoraCore::Async<void> saveEditMode(LumoraDomain::EditMode mode);
  LumoraCore::Async<void> runRefinement(LumoraCore::TaskHandle prefetch, LumoraDomain::GenerationDraft draft,
                                        Platform::UUID requestID, std::string startBrief);
  void applyRefinement(const std::string& before, const std::string& refined, StudioDuration duration,
                       const Platform::UUID& requestID);
  void finishRefinementRevert();
  LumoraCore::Async<void> runConditioningPreparation(LumoraDomain::GenerationRequest request);
  LumoraCore::Async<void> runResultUpscale(StudioJobID jobID, Instant startedAt,
                                           std::shared_ptr<ResultUpscalingService> service,
                                           LumoraDomain::RenderRecord record);
  void finishResultUpscale(const StudioJobID& jobID);
  void refuseGeneration(const std::string& message);
  LumoraCore::Async<void> trackCloudJob(StudioJobID id, CloudOperation operation,
                                        LumoraCore::AsyncChannel<int> ended);
  LumoraCore::Async<void> runExpansionPrefetch(std::string brief);
  void presentEditAssetError(const std::string& title, const std::string& message, int code);

  LumoraDomain::GenerationDraft draft_;
  bool seedEntryIsValid_ = true;
  std::map<Platform::UUID, std::string> sizeEntryFailures_;
  bool imageStudioIsActive_ = true;
  StudioStorageState storageState_;
  std::optional<std::string> imageWorkPauseReason_;
  StudioReadiness readiness_;
  StudioGenerationState generation_;
  std::optional<LumoraDomain::GenerationRequest> capturedRequest_;
  std::optional<LumoraDomain::RenderRecordID> selectedRenderID_;
  std::vector<LumoraDomain::RenderRecord> history_;
  AssistantState assistant_;
  std::optional<PresentationItem> presentationItem_;
  std::optional<StudioFeedback> feedback_;
  bool maskIsSaving_ = false;
  bool maskEditorVisible_ = true;
  double maskBrushWidth_ = 0.08;
  bool maskToolIsEraser_ = false;
  std::optional<LumoraDomain::EditMode> queuedEditMode_;
  std::vector<LumoraDomain::ReferenceAssetDescriptor> pendingCloudReferences_;
  std::optional<LumoraDomain::RenderRecord> upscaleRecoverySource_;
  bool expansionEnabled_ = true;
  std::optional<ExpansionStage> expansionStage_;
  std::optional<LumoraDomain::GenerationDraft> draftUndo_;
  bool draftUndoIsPictureChange_ = false;
  std::vector<HistoryDeletion> deletionUndo_;
};

}  // namespace LumoraPresentation
