#pragma once
// Fake studio services for driving a StudioStore deterministically. Every fake can be told to
// suspend on a `Gate`, so a test decides exactly where each await of the store resumes, and to
// fail with a given message. All run on the test's ManualMainExecutor.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "LumoraCore/Async.h"
#include "LumoraCore/AsyncChannel.h"
#include "LumoraCore/Error.h"
#include "LumoraPresentation/StudioServices.h"
#include "LumoraPresentation/StudioStore.h"

namespace StudioTesting {

using namespace LumoraPresentation;
using LumoraCore::Async;
using LumoraDomain::GenerationDraft;
using LumoraDomain::GenerationRequest;
using LumoraDomain::RenderRecord;

// Holds every waiter until the test opens it; each `open` releases one waiter (now or later).
class Gate {
 public:
  void open() { channel_.send(1); }
  auto wait() { return channel_.next(); }

 private:
  LumoraCore::AsyncChannel<int> channel_;
};

inline Async<void> waitOnGate(std::shared_ptr<Gate> gate) { co_await gate->wait(); }

inline Platform::UUID uuidNumber(std::uint64_t n) {
  Platform::UUID::Bytes bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[6] = 0x40 | (bytes[6] & 0x0F);
  return Platform::UUID(bytes);
}

class FakeGenerationService final : public GenerationService {
 public:
  struct Job {
    StudioJobID jobID;
    GenerationRequest request;
    GenerationEventStream stream;
  };
  std::vector<Job> jobs;
  std::vector<StudioJobID> cancelCalls;
  std::optional<std::string> refuseGenerate;
  std::optional<std::string> refuseCancel;
  std::shared_ptr<Gate> generateGate;
  bool acknowledgeCancel = false;
  int prepareCalls = 0;
  int discardCalls = 0;

  Async<GenerationEventStream> generate(StudioJobID jobID, GenerationRequest request) override {
    if (generateGate) co_await generateGate->wait();
    if (refuseGenerate) throw LumoraCore::Error(*refuseGenerate);
    GenerationEventStream stream;
    jobs.push_back(Job{jobID, std::move(request), stream});
    co_return stream;
  }
  Async<void> cancel(StudioJobID jobID) override {
    cancelCalls.push_back(jobID);
    if (refuseCancel) throw LumoraCore::Error(*refuseCancel);
    if (acknowledgeCancel) {
      for (auto& job : jobs) {
        if (job.jobID == jobID) {
          job.stream.send(GenerationEvent::cancellationAcknowledged());
          job.stream.finish();
        }
      }
    }
    co_return;
  }
  Async<void> prepareConditioning(GenerationRequest request) override {
    (void)request;
    ++prepareCalls;
    co_return;
  }
  Async<void> discardPreparedConditioning() override {
    ++discardCalls;
    co_return;
  }
  Job& last() { return jobs.back(); }
};

class FakeReadinessService final : public ReadinessService {
 public:
  // With an answer set, every probe gets it at once; without, each probe waits for `answer(i, ...)`.
  std::optional<StudioReadiness> immediate = StudioReadiness::ready(LumoraDomain::ModelReadinessReport{});
  std::vector<GenerationDraft> asked;
  std::vector<LumoraCore::AsyncChannel<StudioReadiness>> pending;

  Async<StudioReadiness> readiness(GenerationDraft draft) override {
    asked.push_back(draft);
    if (immediate) co_return *immediate;
    LumoraCore::AsyncChannel<StudioReadiness> answer;
    pending.push_back(answer);
    auto value = co_await answer.next();
    co_return value ? *value : StudioReadiness::unsupported("probe abandoned");
  }
  void answer(std::size_t index, StudioReadiness value) { pending.at(index).send(std::move(value)); }
};

class FakePreferences final : public DraftPreferencesService {
 public:
  std::optional<GenerationDraft> stored;
  std::optional<std::string> loadError;
  std::optional<std::string> saveError;
  std::shared_ptr<Gate> saveGate;
  std::vector<GenerationDraft> saves;
  int loadCalls = 0;

  Async<std::optional<GenerationDraft>> loadDraft() override {
    ++loadCalls;
    if (loadError) throw LumoraCore::Error(*loadError);
    co_return stored;
  }
  Async<void> saveDraft(GenerationDraft draft) override {
    if (saveGate) co_await saveGate->wait();
    if (saveError) throw LumoraCore::Error(*saveError);
    saves.push_back(draft);
    stored = draft;
  }
};

class FakeHistory final : public HistoryService {
 public:
  std::vector<RenderRecord> records;
  std::optional<std::string> loadError;
  std::optional<std::string> saveError;
  std::optional<std::string> discardError;
  std::shared_ptr<Gate> saveGate;
  std::shared_ptr<Gate> loadGate;
  std::vector<RenderRecord> saved;
  std::vector<RenderRecord> discarded;
  int loadCalls = 0;

  Async<std::vector<RenderRecord>> loadHistory() override {
    ++loadCalls;
    if (loadGate) co_await loadGate->wait();
    if (loadError) throw LumoraCore::Error(*loadError);
    co_return records;
  }
  Async<void> save(RenderRecord record) override {
    if (saveGate) co_await saveGate->wait();
    if (saveError) throw LumoraCore::Error(*saveError);
    saved.push_back(record);
    records.insert(records.begin(), record);
  }
  Async<void> discardResult(RenderRecord record) override {
    if (discardError) throw LumoraCore::Error(*discardError);
    discarded.push_back(record);
    std::erase_if(records, [&](const RenderRecord& r) { return r.id == record.id; });
    co_return;
  }
  // Deletions: each call waits on `deleteGate` when set; a record id listed in `deleteErrors`
  // fails; ids in `trashedIDs` come back trashed under "/trash/<description>".
  std::shared_ptr<Gate> deleteGate;
  std::shared_ptr<Gate> restoreGate;
  std::map<std::string, std::string> deleteErrors;   // record uuid -> message
  std::map<std::string, std::string> restoreErrors;  // record uuid -> message
  std::set<std::string> trashedIDs;
  std::vector<RenderRecord> deleteCalls;
  std::vector<RenderRecord> restoreCalls;

  Async<HistoryDeletion> deleteRecord(RenderRecord record) override {
    deleteCalls.push_back(record);
    if (deleteGate) co_await deleteGate->wait();
    const auto key = record.id.rawValue.uuidString();
    if (auto it = deleteErrors.find(key); it != deleteErrors.end()) throw LumoraCore::Error(it->second);
    std::erase_if(records, [&](const RenderRecord& r) { return r.id == record.id; });
    if (trashedIDs.contains(key)) co_return HistoryDeletion{record, HistoryDeletion::Trashed{"/trash/" + record.imageDescription}};
    co_return HistoryDeletion{record, HistoryDeletion::MetadataOnly{}};
  }
  Async<void> restore(HistoryDeletion deletion) override {
    restoreCalls.push_back(deletion.record);
    if (restoreGate) co_await restoreGate->wait();
    const auto key = deletion.record.id.rawValue.uuidString();
    if (auto it = restoreErrors.find(key); it != restoreErrors.end()) throw LumoraCore::Error(it->second);
    records.push_back(deletion.record);
  }
};

// Answers with `reply` (or the brief itself), after `gate` opens when one is set, or throws `error`.
// A cancelled wait ends in a cancellation error, as the real service does.
class FakeAssistant final : public AssistantService {
 public:
  std::shared_ptr<Gate> gate;
  std::optional<std::string> reply;
  std::exception_ptr error;
  StudioDuration duration = std::chrono::milliseconds(250);
  std::vector<GenerationDraft> asked;

  Async<AssistantRefinement> refineBrief(GenerationDraft draft) override {
    asked.push_back(draft);
    if (gate) {
      auto opened = co_await gate->wait();
      if (!opened) throw LumoraCore::CancellationError();
    }
    if (error) std::rethrow_exception(error);
    co_return AssistantRefinement{reply ? *reply : draft.visualBrief, duration};
  }
};

class FakePlatform final : public PlatformActionsService {
 public:
  std::vector<std::pair<PlatformOperation, std::optional<RenderRecord>>> calls;
  std::exception_ptr error;
  Async<void> perform(PlatformOperation operation, std::optional<RenderRecord> record) override {
    calls.emplace_back(operation, std::move(record));
    if (error) std::rethrow_exception(error);
    co_return;
  }
};

// Upscales after `gate` opens (a cancelled wait throws the cancellation), or fails with `error`.
class FakeResultUpscaling final : public ResultUpscalingService {
 public:
  std::optional<std::string> reason;
  std::optional<std::string> reasonError;
  std::optional<std::string> error;
  std::shared_ptr<Gate> gate;
  std::vector<StudioJobID> jobs;

  std::optional<std::string> unavailableReason() override {
    if (reasonError) throw LumoraCore::Error(*reasonError);
    return reason;
  }
  Async<RenderRecord> upscale(RenderRecord record, StudioJobID jobID) override {
    jobs.push_back(jobID);
    if (gate) {
      auto opened = co_await gate->wait();
      if (!opened) throw LumoraCore::CancellationError();
    }
    if (error) throw LumoraCore::Error(*error);
    RenderRecord result = record;
    result.id = LumoraDomain::RenderRecordID{jobID.rawValue};
    result.outputAsset = LumoraDomain::OutputAssetReference{"/pictures/upscale-" + jobID.rawValue.uuidString() + ".png"};
    result.derivation = LumoraDomain::ImageDerivation{record.id, record.outputAsset, LumoraDomain::OutputUpscaling::realESRGAN2x,
                                                      "RealESRGAN_x2plus_522_fp16"};
    co_return result;
  }
};

class FakeClock final : public StudioClock {
 public:
  Platform::Date now() const override { return Platform::Date{0}; }
};

// Sequential identifiers, so tests can name them.
class FakeUUIDs final : public StudioUUIDGenerator {
 public:
  std::uint64_t next = 1;
  Platform::UUID makeUUID() override { return uuidNumber(next++); }
};

class FakeSeeds final : public StudioRandomSeedGenerator {
 public:
  std::uint64_t next = 100;
  std::uint64_t nextSeed() override { return next++; }
};

class FakeRequestFactory final : public GenerationRequestFactory {
 public:
  std::optional<std::string> refusal;
  std::vector<std::uint64_t> seeds;
  GenerationRequest makeRequest(const GenerationDraft& draft, const LumoraDomain::ModelReadinessReport&,
                                std::uint64_t seed) override {
    if (refusal) throw LumoraCore::Error(*refusal);
    seeds.push_back(seed);
    GenerationRequest::Fields fields;
    fields.visualBrief = draft.visualBrief;
    fields.seed = seed;
    fields.editMode = draft.editMode;
    fields.referenceAsset = draft.editSource;
    fields.inpaintMaskAsset = draft.inpaintMaskAsset;
    fields.styleReferences = draft.styleReferences;
    return GenerationRequest(fields);
  }
  GenerationDraft makeDraft(const GenerationRequest& request) override {
    GenerationDraft draft;
    draft.visualBrief = request.visualBrief();
    return draft;
  }
};

class FakeEditAssets final : public EditAssetService {
 public:
  std::vector<std::string> removed;
  std::map<std::string, std::string> removalErrors;  // asset id -> message
  std::map<std::string, std::string> importErrors;   // file name -> message
  std::vector<std::string> imported;                 // ids, in call order
  LumoraDomain::ReferenceAssetDescriptor importPicture(const std::filesystem::path& file, const std::string& id) override {
    if (auto it = importErrors.find(file.filename().string()); it != importErrors.end()) {
      throw LumoraCore::Error(it->second);
    }
    imported.push_back(id);
    LumoraDomain::ReferenceAssetDescriptor asset;
    asset.id = LumoraDomain::ReferenceAssetID(id);
    asset.filename = id + ".png";
    asset.originalFilename = file.filename().string();
    return asset;
  }
  Async<std::optional<LumoraDomain::ReferenceAssetDescriptor>> saveMask(LumoraDomain::ImageMaskDrawing drawing,
                                                                        std::string id) override {
    (void)drawing;
    (void)id;
    co_return std::nullopt;
  }
  void removePicture(const LumoraDomain::ReferenceAssetDescriptor& asset) override {
    if (auto it = removalErrors.find(asset.id.rawValue); it != removalErrors.end()) throw LumoraCore::Error(it->second);
    removed.push_back(asset.id.rawValue);
  }
  std::vector<std::uint8_t> readData(const LumoraDomain::ReferenceAssetDescriptor&) override { return {}; }
};

inline LumoraDomain::ReferenceAssetDescriptor asset(const std::string& id) {
  LumoraDomain::ReferenceAssetDescriptor descriptor;
  descriptor.id = LumoraDomain::ReferenceAssetID(id);
  descriptor.filename = id + ".png";
  return descriptor;
}

inline RenderRecord recordFor(Platform::UUID id, std::string description = "a picture") {
  RenderRecord record;
  record.id = LumoraDomain::RenderRecordID{id};
  record.outputAsset = LumoraDomain::OutputAssetReference{"/pictures/render-" + id.uuidString() + ".png"};
  record.imageDescription = std::move(description);
  return record;
}

// A store wired to fakes, on a manual main executor the test drains.
struct StudioHarness {
  std::shared_ptr<LumoraCore::ManualMainExecutor> main = std::make_shared<LumoraCore::ManualMainExecutor>();
  std::shared_ptr<FakeGenerationService> generation = std::make_shared<FakeGenerationService>();
  std::shared_ptr<FakeReadinessService> readiness = std::make_shared<FakeReadinessService>();
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeUUIDs> uuids = std::make_shared<FakeUUIDs>();
  std::shared_ptr<FakeRequestFactory> requests = std::make_shared<FakeRequestFactory>();
  std::shared_ptr<FakeEditAssets> editAssets = std::make_shared<FakeEditAssets>();
  std::shared_ptr<FakeAssistant> assistant = std::make_shared<FakeAssistant>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeResultUpscaling> upscaling = std::make_shared<FakeResultUpscaling>();
  std::shared_ptr<InMemoryUserSettings> settings = std::make_shared<InMemoryUserSettings>();
  std::shared_ptr<StudioServices> services;
  std::shared_ptr<StudioStore> store;

  explicit StudioHarness(GenerationDraft draft = GenerationDraft{}) {
    services = std::make_shared<StudioServices>(
        generation, readiness, preferences, history, assistant, platform,
        std::make_shared<FakeClock>(), uuids, std::make_shared<FakeSeeds>(), requests, editAssets, upscaling, 541,
        std::nullopt);
    store = StudioStore::make(std::move(draft), services, main, settings);
    // The expansion prefetch's pause ends only when the test ends it, never on a real clock. Each
    // pause has its own gate: cancelling a waiter closes the gate it waited on.
    store->setExpansionSleep([gates = expansionPauses](std::chrono::milliseconds duration) {
      auto gate = std::make_shared<Gate>();
      gates->emplace_back(duration, gate);
      return waitOnGate(gate);
    });
  }
  std::shared_ptr<std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<Gate>>>> expansionPauses =
      std::make_shared<std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<Gate>>>>();
  // Ends the latest prefetch pause.
  void endExpansionPause() {
    if (!expansionPauses->empty()) expansionPauses->back().second->open();
    drain();
  }

  void drain() { main->runUntilIdle(); }
  // Runs `operation` as a task of its own and drains the executor.
  LumoraCore::TaskHandle run(Async<void> operation) {
    auto handle = LumoraCore::spawn(main, std::move(operation));
    drain();
    return handle;
  }
  // Loads storage with the fakes' current contents and a ready readiness.
  void load() { run(store->loadStorageIfNeeded()); }
  // Loads, then begins a job from the current draft; returns its id.
  StudioJobID beginJob() {
    store->beginGeneration(store->draft());
    auto job = store->generation().jobID();
    drain();
    return *job;
  }
  void send(GenerationEvent event) {
    generation->last().stream.send(std::move(event));
    drain();
  }
};

}  // namespace StudioTesting
