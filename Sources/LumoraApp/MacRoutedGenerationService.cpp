#include "LumoraApp/MacRoutedGenerationService.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "LumoraApp/MacStudioError.h"
#include "LumoraCore/OnWorker.h"

namespace Lumora {

using LumoraDomain::ImageEngineKind;
using LumoraPresentation::GenerationEvent;

namespace {

void writeStandardError(const std::string& line) {
  // One write per line, so lines of several threads never interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::shared_ptr<MacRoutedGenerationService> MacRoutedGenerationService::make(
    Lanes lanes, std::shared_ptr<LumoraCore::Executor> main, std::shared_ptr<RouterClock> clock,
    MemoryPressureSource memoryPressure, DiagnosticSink diagnostics, std::optional<std::filesystem::path> goodHighHead) {
  if (!lanes.standard || !lanes.fast || !lanes.goodHigh || !lanes.flux)
    throw LumoraCore::Error("The generation router needs all four picture lanes.");
  if (!main) throw LumoraCore::Error("The generation router needs the main executor.");
  return std::shared_ptr<MacRoutedGenerationService>(new MacRoutedGenerationService(
      std::move(lanes), std::move(main), clock ? std::move(clock) : systemRouterClock(),
      memoryPressure ? std::move(memoryPressure) : systemMemoryPressure(),
      diagnostics ? std::move(diagnostics) : DiagnosticSink(writeStandardError), std::move(goodHighHead)));
}

MacRoutedGenerationService::MacRoutedGenerationService(Lanes lanes, std::shared_ptr<LumoraCore::Executor> main,
                                                       std::shared_ptr<RouterClock> clock,
                                                       MemoryPressureSource memoryPressure, DiagnosticSink diagnostics,
                                                       std::optional<std::filesystem::path> goodHighHead)
    : lanes_(std::move(lanes)),
      main_(main),
      clock_(std::move(clock)),
      memoryPressure_(std::move(memoryPressure)),
      diagnostics_(std::move(diagnostics)),
      goodHighHead_(std::move(goodHighHead)) {}

std::filesystem::path MacRoutedGenerationService::expectedOutput(const StudioJobID& jobID, ImageEngineKind engine) const {
  const auto uuid = jobID.rawValue.uuidString();
  return lanes_.standard->outputDirectory() /
         (engine == ImageEngineKind::castoraVude ? uuid + ".png" : "render-" + uuid + ".png");
}

bool MacRoutedGenerationService::isUnderMemoryPressure() {
  std::optional<int> level;
  try {
    level = memoryPressure_();
  } catch (const std::exception&) {
    level.reset();
  }
  if (!level) {
    if (!pressureUnreadableSaid_) {
      pressureUnreadableSaid_ = true;
      diagnostics_("Memory pressure level is unreadable; releasing the inactive engine\n");
    }
    return true;
  }
  return *level > 1;
}

void MacRoutedGenerationService::failureExit(const StudioJobID& jobID) {
  active_.reset();
  cancelled_.erase(jobID);
  hostedJobs_.erase(jobID);
}

LumoraCore::Async<GenerationEventStream> MacRoutedGenerationService::generate(StudioJobID jobID,
                                                                              LumoraDomain::GenerationRequest request) {
  if (active_) throw MacStudioError::engineFailure(std::string(alreadyActiveSentence));
  const auto engine = request.engine();
  active_ = ActiveJob{jobID, engine, false};
  // Holds the router while the job is being prepared; the relay alone holds it weakly.
  auto self = shared_from_this();
  const bool hosted = request.isPictureToPictureEdit();
  try {
    if (hosted)
      hostedJobs_.insert(jobID);
    else
      co_await prepareLane(request);
    if (cancelled_.erase(jobID) > 0) {
      active_.reset();
      GenerationEventStream acknowledged;
      acknowledged.send(GenerationEvent::cancellationAcknowledged());
      acknowledged.finish();
      co_return acknowledged;
    }
    if (hosted) hostedEdit_.generate(jobID.rawValue, request);
    auto lane = co_await handOff(jobID, request);
    if (active_ && active_->id == jobID) active_->delegated = true;
    co_return relay(jobID, std::move(lane), expectedOutput(jobID, engine));
  } catch (...) {
    // Only this job's bookkeeping: a failure never clears a later job's.
    if (active_ && active_->id == jobID) active_.reset();
    cancelled_.erase(jobID);
    hostedJobs_.erase(jobID);
    throw;
  }
}

LumoraCore::Async<void> MacRoutedGenerationService::prepareLane(LumoraDomain::GenerationRequest request) {
  switch (request.engine()) {
    case ImageEngineKind::diri2:
      if (flux_) co_await releaseFlux();
      if (imageLane_) co_await releaseGoodHigh();
      if (isUnderMemoryPressure()) co_await lanes_.fast->discardClient();
      break;
    case ImageEngineKind::castoraVude:
      if (flux_) co_await releaseFlux();
      if (imageLane_) co_await releaseGoodHigh();
      if (isUnderMemoryPressure()) co_await lanes_.standard->unloadAndWait();
      break;
    case ImageEngineKind::goodHigh:
      if (flux_) co_await releaseFlux();
      if (goodHighHead_ && fluxFeatureProfileActive_) {
        co_await lanes_.goodHigh->retireFeatureSession();
        fluxFeatureProfileActive_ = false;
      }
      co_await acquireGoodHighService(request);
      co_await lanes_.standard->unloadAndWait();
      co_await lanes_.fast->discardClient();
      break;
    case ImageEngineKind::fluxKlein4B:
      if (imageLane_) co_await releaseGoodHigh();
      co_await lanes_.standard->unloadAndWait();
      co_await lanes_.fast->discardClient();
      co_await acquireFluxService(request);
      break;
  }
}

LumoraCore::Async<GenerationEventStream> MacRoutedGenerationService::handOff(StudioJobID jobID,
                                                                             LumoraDomain::GenerationRequest request) {
  switch (request.engine()) {
    case ImageEngineKind::diri2:
      co_return co_await lanes_.standard->generate(jobID, request);
    case ImageEngineKind::castoraVude:
      co_return co_await lanes_.fast->generate(jobID, request, lanes_.standard->outputDirectory());
    case ImageEngineKind::goodHigh: {
      if (!imageLane_) throw MacGoodHighError::invalid("Good and High service was not admitted");
      auto service = imageLane_->service;
      co_return co_await service->generate(jobID, request);
    }
    case ImageEngineKind::fluxKlein4B: {
      if (!flux_) throw MacFluxError::invalid("FLUX service was not admitted");
      fluxFeatureProfileActive_ = true;
      auto service = flux_->service;
      co_return co_await service->generate(jobID, request);
    }
  }
  throw MacStudioError::engineFailure("The request names no picture lane.");
}

LumoraCore::Async<void> MacRoutedGenerationService::releaseFlux() {
  auto service = flux_->service;
  co_await service->release();
}

LumoraCore::Async<void> MacRoutedGenerationService::releaseGoodHigh() {
  auto service = imageLane_->service;
  if (service->hasJob()) throw MacGoodHighError::invalid("The model must finish its request before release");
  co_await service->release();
}

LumoraCore::Async<std::shared_ptr<ResidentLaneService>> MacRoutedGenerationService::acquireGoodHighService(
    LumoraDomain::GenerationRequest request) {
  const auto started = std::chrono::steady_clock::now();
  auto lane = lanes_.goodHigh;
  // A named closure: g++ 12 mishandles closures with non-trivial captures made inside a
  // co_await expression (their strings are freed from the wrong place).
  auto admit = [lane, head = goodHighHead_, request](std::stop_token) {
    auto admitted = lane->admit(request, head);
    if (request.engine() != ImageEngineKind::goodHigh)
      throw MacGoodHighError::invalid("Missing typed Good and High route");
    return admitted;
  };
  auto admission = co_await LumoraCore::onWorker(std::move(admit));
  if (const char* timing = std::getenv("LUMORA_TIMING"); timing && std::string_view(timing) == "1") {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    char line[96];
    std::snprintf(line, sizeof line, "Good and High router image_retained_admission_wall=%.9f\n", elapsed.count());
    diagnostics_(line);
  }
  lane->validate(admission, request);
  if (imageLane_ && imageLane_->admission == admission) co_return imageLane_->service;
  if (imageLane_) co_await releaseGoodHigh();
  auto service = lane->makeService(admission, lanes_.standard->outputDirectory());
  imageLane_ = ImageLane{admission, service};
  co_return service;
}

LumoraCore::Async<std::shared_ptr<ResidentLaneService>> MacRoutedGenerationService::acquireFluxService(
    LumoraDomain::GenerationRequest request) {
  auto lane = lanes_.flux;
  auto configuration = co_await lane->configuration(request);
  lane->checkRecordedFailure(configuration.packIdentity);
  if (flux_ && flux_->configuration == configuration) co_return flux_->service;
  if (flux_) co_await releaseFlux();
  auto service = lane->makeService(configuration, lanes_.standard->outputDirectory());
  flux_ = FluxPair{configuration, service};
  co_return service;
}

GenerationEventStream MacRoutedGenerationService::relay(StudioJobID jobID, GenerationEventStream lane,
                                                        std::filesystem::path expected) {
  GenerationEventStream out;
  std::weak_ptr<MacRoutedGenerationService> weak = weak_from_this();
  auto main = main_.lock();
  // The consumer's cancellation reaches the lane through the router; the handler holds the
  // router weakly and never the stream.
  out.setCancellationHandler([weak, jobID, main = main_, diagnostics = diagnostics_] {
    auto executor = main.lock();
    if (!executor) return;
    LumoraCore::spawn(executor, [](std::weak_ptr<MacRoutedGenerationService> weak, StudioJobID jobID,
                                   DiagnosticSink diagnostics) -> LumoraCore::Async<void> {
      auto router = weak.lock();
      if (!router) co_return;
      try {
        co_await router->cancel(jobID);
      } catch (...) {
        diagnostics("Routed cleanup failed: " + describe(std::current_exception()) + "\n");
      }
    }(weak, jobID, diagnostics));
  });
  if (main) {
    LumoraCore::spawn(main, runRelay(weak, jobID, std::move(lane), out, std::move(expected), diagnostics_));
  } else {
    out.finish();
  }
  return out;
}

LumoraCore::Async<void> MacRoutedGenerationService::runRelay(std::weak_ptr<MacRoutedGenerationService> weak,
                                                             StudioJobID jobID, GenerationEventStream lane,
                                                             GenerationEventStream out, std::filesystem::path expected,
                                                             DiagnosticSink diagnostics) {
  while (auto event = co_await lane.next()) {
    const auto* completed = std::get_if<GenerationEvent::Completed>(&event->value);
    std::optional<LumoraDomain::RenderRecord> record;
    if (completed) record = completed->record;
    const auto result = out.send(std::move(*event));
    if (record && result != LumoraCore::SendResult::enqueued)
      deliverUndeliverable(*record, result, jobID, expected, diagnostics);
  }
  if (auto router = weak.lock()) {
    if (router->active_ && router->active_->id == jobID) router->active_.reset();
    router->cancelled_.erase(jobID);
    router->hostedJobs_.erase(jobID);
  }
  out.finish();
}

void MacRoutedGenerationService::deliverUndeliverable(const LumoraDomain::RenderRecord& record,
                                                      LumoraCore::SendResult result, const StudioJobID& jobID,
                                                      const std::filesystem::path& expected,
                                                      const DiagnosticSink& diagnostics) {
  if (result != LumoraCore::SendResult::dropped && result != LumoraCore::SendResult::terminated) {
    diagnostics("Routed result delivery state unknown; result retained at " + record.outputAsset.rawValue + "\n");
    return;
  }
  if (record.id.rawValue != jobID.rawValue || record.outputAsset.rawValue != expected.string()) {
    diagnostics("Routed output cleanup refused mismatched result " + record.id.rawValue.uuidString() + " at " +
                record.outputAsset.rawValue + "; output retained\n");
    return;
  }
  try {
    removeItemIfPresent(expected);
  } catch (...) {
    const auto retained = retainFailedOutputImage(std::current_exception(), expected);
    diagnostics("Routed output cleanup failed: " + userFacingMessage(retained) + "\n");
  }
}

LumoraCore::Async<void> MacRoutedGenerationService::cancel(StudioJobID jobID) {
  if (!active_ || active_->id != jobID) co_return;
  cancelled_.insert(jobID);
  const auto job = *active_;
  auto self = shared_from_this();
  if (hostedJobs_.contains(jobID)) {
    if (job.delegated) hostedEdit_.cancel(jobID.rawValue);
    co_return;
  }
  if (!job.delegated) co_return;
  switch (job.engine) {
    case ImageEngineKind::diri2:
      co_await lanes_.standard->cancel(jobID);
      break;
    case ImageEngineKind::castoraVude:
      co_await lanes_.fast->cancel(jobID);
      break;
    case ImageEngineKind::goodHigh: {
      if (!imageLane_) throw MacGoodHighError::invalid("Active Good and High service is missing");
      auto service = imageLane_->service;
      co_await service->cancel(jobID);
      break;
    }
    case ImageEngineKind::fluxKlein4B: {
      if (!flux_) throw MacFluxError::invalid("Active FLUX service is missing");
      auto service = flux_->service;
      co_await service->cancel(jobID);
      break;
    }
  }
}

LumoraCore::Async<void> MacRoutedGenerationService::prepareConditioning(LumoraDomain::GenerationRequest request) {
  if (active_ || request.engine() != ImageEngineKind::diri2) co_return;
  auto standard = lanes_.standard;
  co_await standard->prepare(std::move(request));
}

LumoraCore::Async<void> MacRoutedGenerationService::discardPreparedConditioning() {
  auto standard = lanes_.standard;
  co_await standard->invalidatePreparedConditioning();
}

LumoraCore::Async<void> MacRoutedGenerationService::releaseImageEngines() {
  auto self = shared_from_this();
  if (active_) {
    const auto job = active_->id;
    co_await cancel(job);
    const auto deadline = clock_->now() + releaseWaitLimit;
    while (active_) {
      const auto now = clock_->now();
      if (now > deadline)
        throw MacStudioError::engineFailure("Generation " + job.rawValue.uuidString() +
                                            " did not finish cancelling within 60 seconds");
      co_await clock_->sleepUntil(now + releasePollPeriod);
    }
  }
  if (flux_) co_await releaseFlux();
  flux_.reset();
  if (imageLane_) co_await releaseGoodHigh();
  imageLane_.reset();
  co_await lanes_.fast->discardClient();
  co_await lanes_.standard->unloadAndWait();
  auto goodHigh = lanes_.goodHigh;
  auto retire = [goodHigh](std::stop_token) { goodHigh->retirePackOwnership(); };
  co_await LumoraCore::onWorker(std::move(retire));
}

}  // namespace Lumora
