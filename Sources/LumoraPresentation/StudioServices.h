#pragma once
// Everything the studio store reaches outside the presentation model, as abstract services.
// The application composes one `StudioServices` at start-up; tests compose fakes.
//
// Conventions for implementers:
// - Asynchronous operations return `LumoraCore::Async<T>` and are awaited on the main executor;
//   they take their arguments by value (a coroutine must not keep references to the caller's
//   objects across a suspension). Heavy work belongs on workers (`LumoraCore::onWorker`) or in the
//   service's own engines; bookkeeping stays on the main executor.
// - "Throws" means the operation may fail with an exception whose `what()` is fit to show the
//   user; the store shows it and never retries on its own. Operations documented as never
//   failing turn their internal failures into results (or into nothing).
// - Every service object is shared (`std::shared_ptr`) by the store, its tasks and the views.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumoraCore/Async.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/ImageMaskDrawing.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraPresentation/GenerationEvent.h"
#include "LumoraPresentation/StudioJobID.h"
#include "LumoraPresentation/StudioStates.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/UUID.h"

namespace LumoraPresentation {

// Runs, cancels and prepares generation jobs.
class GenerationService {
 public:
  virtual ~GenerationService() = default;
  // Starts the job and returns its event stream at once (unbounded; events obey the order
  // contract in GenerationEvent.h). Throws only when it refuses to start the job. Each service
  // writes into the output folder of its own configuration.
  virtual LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request) = 0;
  // Asks the service to stop that job; an id that is not its current job is ignored without
  // error. Returns once the job's work has been told to stop; the service then ends the job's
  // stream with `CancellationAcknowledged` (a job that already sent its terminal event keeps it
  // as its last). Throws when the service refuses.
  virtual LumoraCore::Async<void> cancel(StudioJobID jobID) = 0;
  // A hint that a generation of this request may follow; the service may prepare the prompt
  // conditioning now. Never fails. The default does nothing.
  virtual LumoraCore::Async<void> prepareConditioning(LumoraDomain::GenerationRequest request);
  // Drops what `prepareConditioning` prepared. Never fails. The default does nothing.
  virtual LumoraCore::Async<void> discardPreparedConditioning();
};

// Probes whether the draft's engine can run here. Never fails: a failed probe is `unsupported`
// or `setupRequired`.
class ReadinessService {
 public:
  virtual ~ReadinessService() = default;
  virtual LumoraCore::Async<StudioReadiness> readiness(LumoraDomain::GenerationDraft draft) = 0;
};

// The stored draft.
class DraftPreferencesService {
 public:
  virtual ~DraftPreferencesService() = default;
  // The stored draft, none when none is stored; an unreadable or undecodable one throws.
  virtual LumoraCore::Async<std::optional<LumoraDomain::GenerationDraft>> loadDraft() = 0;
  // Replaces the stored draft (creating the storage folder when needed); throws on failure.
  virtual LumoraCore::Async<void> saveDraft(LumoraDomain::GenerationDraft draft) = 0;
};

// The stored history of finished pictures, newest first.
class HistoryService {
 public:
  virtual ~HistoryService() = default;
  // The stored records in stored order; an empty list when nothing is stored. Throws when the
  // stored history cannot be read or decoded.
  virtual LumoraCore::Async<std::vector<LumoraDomain::RenderRecord>> loadHistory() = 0;
  // Removes every stored record with the record's id, inserts the record at the front, writes.
  virtual LumoraCore::Async<void> save(LumoraDomain::RenderRecord record) = 0;
  // Takes back a result that completed after its job was cancelled: removes the record from the
  // stored history and deletes its output. Refuses, changing nothing, when the stored history
  // holds a different record under that id or another record with the same output file; fails
  // when the history cannot be written (the output is kept) or the output cannot be deleted (the
  // entry is then already gone).
  virtual LumoraCore::Async<void> discardResult(LumoraDomain::RenderRecord record) = 0;
  // Removes the record and moves its output to the Trash. Refuses when the stored entry no longer
  // matches, the output is not a file, or another entry owns the same output.
  virtual LumoraCore::Async<HistoryDeletion> deleteRecord(LumoraDomain::RenderRecord record) = 0;
  // Undoes a deletion. Refuses when the stored history conflicts with the deleted entry or another
  // entry owns the output's place.
  virtual LumoraCore::Async<void> restore(HistoryDeletion deletion) = 0;
};

// The prompt assistant.
class AssistantService {
 public:
  virtual ~AssistantService() = default;
  // Rewrites the draft's `visualBrief`; returns the new text and the time the rewrite took. A
  // description too long for the assistant throws `AssistantRefineError::briefTooLong()`; other
  // errors, cancellation included, pass through unchanged.
  virtual LumoraCore::Async<AssistantRefinement> refineBrief(LumoraDomain::GenerationDraft draft) = 0;
};

// Clipboard, export, file manager, preview, Trash, canvas zoom and the setup window.
class PlatformActionsService {
 public:
  virtual ~PlatformActionsService() = default;
  // Operations on a picture use `record`. Dismissing the export's save panel throws
  // `LumoraCore::CancellationError`.
  virtual LumoraCore::Async<void> perform(PlatformOperation operation,
                                          std::optional<LumoraDomain::RenderRecord> record) = 0;
};

class StudioClock {
 public:
  virtual ~StudioClock() = default;
  virtual Platform::Date now() const = 0;
};

class StudioUUIDGenerator {
 public:
  virtual ~StudioUUIDGenerator() = default;
  // A fresh random identifier. Never fails.
  virtual Platform::UUID makeUUID() = 0;
};

class StudioRandomSeedGenerator {
 public:
  virtual ~StudioRandomSeedGenerator() = default;
  // Eight random bytes as an unsigned integer; every value, 0 included, may occur.
  virtual std::uint64_t nextSeed() = 0;
};

// Turns a draft into a request and back. Synchronous.
class GenerationRequestFactory {
 public:
  virtual ~GenerationRequestFactory() = default;
  // The request a generation of the draft runs, from the report of a `ready` readiness and a seed
  // (a fresh one for a generation, 0 when only preparing conditioning). Throws when the draft
  // cannot become a valid request; `what()` says why.
  virtual LumoraDomain::GenerationRequest makeRequest(const LumoraDomain::GenerationDraft& draft,
                                                      const LumoraDomain::ModelReadinessReport& readiness,
                                                      std::uint64_t seed) = 0;
  // The draft that reproduces a stored request. Never fails.
  virtual LumoraDomain::GenerationDraft makeDraft(const LumoraDomain::GenerationRequest& request) = 0;
};

// 2x upscaling of a finished picture.
class ResultUpscalingService {
 public:
  virtual ~ResultUpscalingService() = default;
  // Why upscaling cannot run at all, none when it can. Synchronous; may throw.
  virtual std::optional<std::string> unavailableReason() = 0;
  // The upscaled picture's new record, made under `jobID`. Refuses an already upscaled picture.
  virtual LumoraCore::Async<LumoraDomain::RenderRecord> upscale(LumoraDomain::RenderRecord record, StudioJobID jobID) = 0;
};

// The store of edit and reference pictures.
class EditAssetService {
 public:
  virtual ~EditAssetService() = default;
  // Stores the picture of the file under `id` (the file's name becomes `originalFilename`);
  // unreadable or undecodable files throw. Synchronous.
  virtual LumoraDomain::ReferenceAssetDescriptor importPicture(const std::filesystem::path& file, const std::string& id) = 0;
  // Renders the drawing into a grey-scale PNG of its dimensions, stored under `id` as "Mask.png";
  // none, storing nothing, when no stroke paints (non-erasing with at least one point).
  virtual LumoraCore::Async<std::optional<LumoraDomain::ReferenceAssetDescriptor>> saveMask(
      LumoraDomain::ImageMaskDrawing drawing, std::string id) = 0;
  // Deletes the stored file; a path that is not a regular file throws. Synchronous.
  virtual void removePicture(const LumoraDomain::ReferenceAssetDescriptor& asset) = 0;
  // The stored bytes; a missing or empty file throws. Synchronous.
  virtual std::vector<std::uint8_t> readData(const LumoraDomain::ReferenceAssetDescriptor& asset) = 0;
};

// Counts the tokens of a prompt text; none when no counter is configured. May throw.
using BriefTokenCounter = std::function<std::optional<std::int64_t>(const std::string&)>;

// The one bundle of services. Every field is set at construction and never changes.
class StudioServices {
 public:
  // Arguments in this order (`editAssets` before `resultUpscaling`). The required services must
  // not be null; the optional ones may be: a studio without `resultUpscaling` offers no result
  // upscaling, one without `editAssets` no edit pictures.
  StudioServices(std::shared_ptr<GenerationService> generation, std::shared_ptr<ReadinessService> readiness,
                 std::shared_ptr<DraftPreferencesService> preferences, std::shared_ptr<HistoryService> history,
                 std::shared_ptr<AssistantService> assistant, std::shared_ptr<PlatformActionsService> platform,
                 std::shared_ptr<StudioClock> clock, std::shared_ptr<StudioUUIDGenerator> uuids,
                 std::shared_ptr<StudioRandomSeedGenerator> randomSeeds,
                 std::shared_ptr<GenerationRequestFactory> requests, std::shared_ptr<EditAssetService> editAssets,
                 std::shared_ptr<ResultUpscalingService> resultUpscaling,
                 std::optional<std::int64_t> briefTokenBudget, std::optional<BriefTokenCounter> briefTokenCounter);

  const std::shared_ptr<GenerationService> generation;
  const std::shared_ptr<ReadinessService> readiness;
  const std::shared_ptr<DraftPreferencesService> preferences;
  const std::shared_ptr<HistoryService> history;
  const std::shared_ptr<AssistantService> assistant;
  const std::shared_ptr<PlatformActionsService> platform;
  const std::shared_ptr<StudioClock> clock;
  const std::shared_ptr<StudioUUIDGenerator> uuids;
  const std::shared_ptr<StudioRandomSeedGenerator> randomSeeds;
  const std::shared_ptr<GenerationRequestFactory> requests;
  const std::shared_ptr<ResultUpscalingService> resultUpscaling;  // may be null
  const std::shared_ptr<EditAssetService> editAssets;             // may be null
  // How many tokens of the effective prompt condition a picture.
  const std::optional<std::int64_t> briefTokenBudget;
  const std::optional<BriefTokenCounter> briefTokenCounter;

  // The prompt editor's warning rule: true when the count is strictly greater than the budget;
  // false with no budget, no counter, no count or a counting error.
  bool briefExceedsTokenBudget(const std::string& prompt) const;
};

}  // namespace LumoraPresentation
