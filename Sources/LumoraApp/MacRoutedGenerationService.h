#pragma once
// The application's one picture generation service. It keeps the picture lanes, allows one
// active generation at a time, frees the memory of the lanes that are not about to run, creates
// the Good/High and FLUX services when a request first needs them, hands the request to the lane
// its route names and relays the lane's events. Main executor only: every field is read and
// written there, so no lock is taken; lane state may change across every await.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "LumoraApp/HostedEditService.h"
#include "LumoraApp/MacFluxError.h"
#include "LumoraApp/RoutedLanes.h"
#include "LumoraCore/Executor.h"
#include "LumoraDomain/ImageEngineKind.h"
#include "LumoraPresentation/StudioServices.h"

namespace Lumora {

// The refusals of the in-process lanes' own error types, each carrying one sentence.
class MacGoodHighError : public LumoraCore::Error {
 public:
  static MacGoodHighError invalid(std::string sentence) { return MacGoodHighError(std::move(sentence)); }

 private:
  explicit MacGoodHighError(std::string sentence) : Error(std::move(sentence)) {}
};

class MacRoutedGenerationService final : public LumoraPresentation::GenerationService,
                                         public std::enable_shared_from_this<MacRoutedGenerationService> {
 public:
  struct Lanes {
    std::shared_ptr<StandardLane> standard;
    std::shared_ptr<EditHelperLane> fast;  // the edit-helper lane (route castoraVude)
    std::shared_ptr<GoodHighLane> goodHigh;
    std::shared_ptr<FluxLane> flux;
  };
  struct ActiveJob {
    StudioJobID id;
    LumoraDomain::ImageEngineKind engine;
    bool delegated = false;
    bool operator==(const ActiveJob&) const = default;
  };
  // One line of the router's diagnostics, newline included.
  using DiagnosticSink = std::function<void(const std::string&)>;

  static constexpr std::string_view alreadyActiveSentence = "A generation is already active";
  static constexpr std::chrono::seconds releaseWaitLimit{60};
  static constexpr std::chrono::milliseconds releasePollPeriod{50};

  // Every lane must be non-null. `main` is the executor the router runs on and relays on; it is
  // held weakly (it owns the relay tasks, which hold the router weakly). The clock, pressure
  // source and sink default to the system's and standard error.
  static std::shared_ptr<MacRoutedGenerationService> make(Lanes lanes, std::shared_ptr<LumoraCore::Executor> main,
                                                          std::shared_ptr<RouterClock> clock = nullptr,
                                                          MemoryPressureSource memoryPressure = nullptr,
                                                          DiagnosticSink diagnostics = nullptr,
                                                          std::optional<std::filesystem::path> goodHighHead = std::nullopt);

  LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request) override;
  LumoraCore::Async<void> cancel(StudioJobID jobID) override;
  LumoraCore::Async<void> prepareConditioning(LumoraDomain::GenerationRequest request) override;
  LumoraCore::Async<void> discardPreparedConditioning() override;

  // Cancels the active job, waits at most 60 seconds for it to end, then releases the Fast,
  // Good/High, edit-helper and Standard lanes in that order and retires the Good/High pack
  // ownership. The first failure ends it; what was released stays released.
  LumoraCore::Async<void> releaseImageEngines();

  // True under memory pressure or when the level cannot be read (said once on the diagnostics).
  bool isUnderMemoryPressure();

  // The expected output file of a job: "render-<UUID>.png" in the output folder, or "<UUID>.png"
  // for the edit-helper lane.
  std::filesystem::path expectedOutput(const StudioJobID& jobID, LumoraDomain::ImageEngineKind engine) const;

  // State, for the application's diagnostics and tests.
  const std::optional<ActiveJob>& active() const { return active_; }
  const std::set<StudioJobID>& cancelled() const { return cancelled_; }
  const std::set<StudioJobID>& hostedJobs() const { return hostedJobs_; }
  bool hasGoodHighService() const { return imageLane_.has_value(); }
  bool hasFluxService() const { return flux_.has_value(); }
  const Lanes& lanes() const { return lanes_; }

 private:
  struct ImageLane {
    GoodHighLane::Admission admission;
    std::shared_ptr<ResidentLaneService> service;
  };
  struct FluxPair {
    FluxLane::Configuration configuration;
    std::shared_ptr<ResidentLaneService> service;
  };

  MacRoutedGenerationService(Lanes lanes, std::shared_ptr<LumoraCore::Executor> main, std::shared_ptr<RouterClock> clock,
                             MemoryPressureSource memoryPressure, DiagnosticSink diagnostics,
                             std::optional<std::filesystem::path> goodHighHead);

  LumoraCore::Async<void> prepareLane(LumoraDomain::GenerationRequest request);
  LumoraCore::Async<GenerationEventStream> handOff(StudioJobID jobID, LumoraDomain::GenerationRequest request);
  LumoraCore::Async<void> releaseFlux();
  LumoraCore::Async<void> releaseGoodHigh();
  LumoraCore::Async<std::shared_ptr<ResidentLaneService>> acquireGoodHighService(LumoraDomain::GenerationRequest request);
  LumoraCore::Async<std::shared_ptr<ResidentLaneService>> acquireFluxService(LumoraDomain::GenerationRequest request);
  GenerationEventStream relay(StudioJobID jobID, GenerationEventStream lane, std::filesystem::path expected);
  static LumoraCore::Async<void> runRelay(std::weak_ptr<MacRoutedGenerationService> router, StudioJobID jobID,
                                          GenerationEventStream lane, GenerationEventStream out,
                                          std::filesystem::path expected, DiagnosticSink diagnostics);
  static void deliverUndeliverable(const LumoraDomain::RenderRecord& record, LumoraCore::SendResult result,
                                   const StudioJobID& jobID, const std::filesystem::path& expected,
                                   const DiagnosticSink& diagnostics);
  void failureExit(const StudioJobID& jobID);

  Lanes lanes_;
  std::weak_ptr<LumoraCore::Executor> main_;
  std::shared_ptr<RouterClock> clock_;
  MemoryPressureSource memoryPressure_;
  DiagnosticSink diagnostics_;
  std::optional<std::filesystem::path> goodHighHead_;
  HostedEditService hostedEdit_;
  bool fluxFeatureProfileActive_ = false;
  bool pressureUnreadableSaid_ = false;
  std::optional<ImageLane> imageLane_;
  std::optional<FluxPair> flux_;
  std::optional<ActiveJob> active_;
  std::set<StudioJobID> cancelled_;
  std::set<StudioJobID> hostedJobs_;
};

}  // namespace Lumora
