// The generation router against fake lanes that log every call the router makes of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LumoraApp/MacRoutedGenerationService.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraCore/Executor.h"
#include "LumoraDomain/FluxCheckpoint.h"

namespace {

using Lumora::MacRoutedGenerationService;
using LumoraCore::Async;
using LumoraDomain::GenerationRequest;
using LumoraDomain::ImageEngineKind;
using LumoraPresentation::GenerationEvent;
using LumoraPresentation::GenerationEventStream;
using LumoraPresentation::StudioJobID;

using Log = std::vector<std::string>;

// Lets a fake operation wait until the test opens it.
struct Gate {
  LumoraCore::AsyncChannel<int> channel;
  bool closed = false;
  Async<void> pass() {
    if (closed) co_await channel.next();
  }
  void open() {
    closed = false;
    channel.send(1);
  }
};

struct Lanes {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::filesystem::path output;
  // Per lane: the streams handed out by generate, by job.
  std::map<StudioJobID, GenerationEventStream> streams;
  std::optional<std::string> generateFailure;
  std::map<std::string, Gate> gates;  // by operation name
  std::map<std::string, std::string> failures;  // operation name -> sentence
  bool goodHighHasJob = false;
  std::string fluxConfiguration = "flux-a";
  std::optional<std::string> fluxRecordedFailure;
  int goodHighServices = 0;
  int fluxServices = 0;

  Async<void> step(std::string name) {
    log->push_back(name);
    co_await gates[name].pass();
    if (auto failure = failures.find(name); failure != failures.end())
      throw Lumora::MacStudioError::engineFailure(failure->second);
  }
  Async<GenerationEventStream> start(std::string lane, StudioJobID jobID) {
    co_await step(lane + ".generate");
    if (generateFailure) throw Lumora::MacStudioError::engineFailure(*generateFailure);
    GenerationEventStream stream;
    streams[jobID] = stream;
    co_return stream;
  }
};

class FakeStandard final : public Lumora::StandardLane {
 public:
  explicit FakeStandard(Lanes& lanes) : lanes_(lanes) {}
  std::filesystem::path outputDirectory() const override { return lanes_.output; }
  Async<GenerationEventStream> generate(StudioJobID jobID, GenerationRequest) override {
    return lanes_.start("standard", jobID);
  }
  Async<void> cancel(StudioJobID) override { return lanes_.step("standard.cancel"); }
  Async<void> prepare(GenerationRequest) override { return lanes_.step("standard.prepare"); }
  Async<void> invalidatePreparedConditioning() override { return lanes_.step("standard.invalidate"); }
  Async<void> unloadAndWait() override { return lanes_.step("standard.unload"); }

 private:
  Lanes& lanes_;
};

class FakeEditHelper final : public Lumora::EditHelperLane {
 public:
  explicit FakeEditHelper(Lanes& lanes) : lanes_(lanes) {}
  Async<GenerationEventStream> generate(StudioJobID jobID, GenerationRequest, std::filesystem::path folder) override {
    lanes_.log->push_back("helper.folder " + folder.string());
    return lanes_.start("helper", jobID);
  }
  Async<void> cancel(StudioJobID) override { return lanes_.step("helper.cancel"); }
  Async<void> discardClient() override { return lanes_.step("helper.discard"); }

 private:
  Lanes& lanes_;
};

class FakeResident final : public Lumora::ResidentLaneService {
 public:
  FakeResident(Lanes& lanes, std::string name, bool* hasJob) : lanes_(lanes), name_(std::move(name)), hasJob_(hasJob) {}
  Async<GenerationEventStream> generate(StudioJobID jobID, GenerationRequest) override { return lanes_.start(name_, jobID); }
  Async<void> cancel(StudioJobID) override { return lanes_.step(name_ + ".cancel"); }
  bool hasJob() const override { return hasJob_ && *hasJob_; }
  Async<void> release() override { return lanes_.step(name_ + ".release"); }

 private:
  Lanes& lanes_;
  std::string name_;
  bool* hasJob_;
};

class FakeGoodHigh final : public Lumora::GoodHighLane {
 public:
  explicit FakeGoodHigh(Lanes& lanes) : lanes_(lanes) {}
  Admission admit(const GenerationRequest&, const std::optional<std::filesystem::path>&) override {
    return Admission{"inventory", "adapters"};
  }
  void validate(const Admission&, const GenerationRequest&) override {}
  std::shared_ptr<Lumora::ResidentLaneService> makeService(const Admission&, std::filesystem::path folder) override {
    ++lanes_.goodHighServices;
    lanes_.log->push_back("goodHigh.make " + folder.string());
    return std::make_shared<FakeResident>(lanes_, "goodHigh", &lanes_.goodHighHasJob);
  }
  Async<void> retireFeatureSession() override { return lanes_.step("goodHigh.retireFeatures"); }
  void retirePackOwnership() override { lanes_.log->push_back("goodHigh.retirePacks"); }

 private:
  Lanes& lanes_;
};

class FakeFlux final : public Lumora::FluxLane {
 public:
  explicit FakeFlux(Lanes& lanes) : lanes_(lanes) {}
  Async<Configuration> configuration(GenerationRequest) override { co_return Configuration{"pack", lanes_.fluxConfiguration}; }
  void checkRecordedFailure(const std::string&) override {
    if (lanes_.fluxRecordedFailure) throw Lumora::MacFluxError::invalid(*lanes_.fluxRecordedFailure);
  }
  std::shared_ptr<Lumora::ResidentLaneService> makeService(const Configuration& configuration,
                                                           std::filesystem::path) override {
    ++lanes_.fluxServices;
    lanes_.log->push_back("flux.make " + configuration.configuration);
    return std::make_shared<FakeResident>(lanes_, "flux", nullptr);
  }

 private:
  Lanes& lanes_;
};

// A monotonic clock that jumps to each deadline it is asked to sleep until, after letting the
// executor's other work run, and tells the test the new time.
class SteppingClock final : public Lumora::RouterClock {
 public:
  TimePoint time{};
  std::function<void(std::chrono::nanoseconds)> onSleep;
  TimePoint now() override { return time; }
  Async<void> sleepUntil(TimePoint deadline) override {
    time = deadline;
    if (onSleep) onSleep(time - TimePoint{});
    co_await LumoraCore::yieldNow();
  }
};

GenerationRequest request(ImageEngineKind engine, LumoraDomain::EditMode edit = LumoraDomain::EditMode::none,
                          bool source = false) {
  GenerationRequest::Fields f;
  f.visualBrief = "a lighthouse at dusk";
  f.steps = 8;
  f.outputWidth = 1024;
  f.outputHeight = 1024;
  switch (engine) {
    case ImageEngineKind::diri2: f.route = LumoraDomain::Diri2Route::standard; break;
    case ImageEngineKind::castoraVude: f.route = LumoraDomain::CastoraVudeRoute{}; break;
    case ImageEngineKind::goodHigh:
      f.route = LumoraDomain::GoodHighRoute{{LumoraDomain::GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE},
                                            LumoraDomain::GoodHighRecipe::fixedEuler, 1024, 1024, 6, {}, {}};
      break;
    case ImageEngineKind::fluxKlein4B: {
      const auto pin = LumoraDomain::FluxCheckpoint::shipped();
      f.route = LumoraDomain::FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 1024, 1024, pin.steps,
                                                     pin.guidanceScale);
      break;
    }
  }
  f.editMode = edit;
  if (source) f.referenceAsset = LumoraDomain::ReferenceAssetDescriptor{};
  return GenerationRequest(f);
}

StudioJobID newJob() { return StudioJobID{Platform::UUID::random()}; }

struct RouterHarness {
  std::shared_ptr<LumoraCore::ManualMainExecutor> main = std::make_shared<LumoraCore::ManualMainExecutor>();
  Lanes lanes;
  std::optional<int> pressure = 1;
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::vector<std::string> diagnostics;
  std::shared_ptr<MacRoutedGenerationService> router;

  explicit RouterHarness(std::optional<std::filesystem::path> head = std::nullopt) {
    lanes.output = std::filesystem::path(std::getenv("HOME")) / "Pictures" / "Lumora";
    std::filesystem::create_directories(lanes.output);
    router = MacRoutedGenerationService::make(
        {std::make_shared<FakeStandard>(lanes), std::make_shared<FakeEditHelper>(lanes),
         std::make_shared<FakeGoodHigh>(lanes), std::make_shared<FakeFlux>(lanes)},
        main, clock, [this] { return pressure; }, [this](const std::string& line) { diagnostics.push_back(line); }, head);
  }

  void drain() { main->runUntilIdle(); }
  // Drains until `done` holds; work on the worker pool (the Good/High admission) posts its
  // resumption later. Gives up after a generous bound so a broken router fails instead of hanging.
  void drainUntil(const std::function<bool()>& done) {
    for (int round = 0; round < 100000 && !done(); ++round) {
      if (main->runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    drain();
  }

  // Runs `generate` to its end; the stream, or the error's sentence.
  std::variant<GenerationEventStream, std::string> generate(StudioJobID job, GenerationRequest req) {
    std::variant<GenerationEventStream, std::string> result = std::string("(not finished)");
    LumoraCore::spawn(main, [](auto router, auto job, auto req, auto* result) -> Async<void> {
      try {
        *result = co_await router->generate(job, req);
      } catch (const std::exception& e) {
        *result = std::string(e.what());
      }
    }(router, job, std::move(req), &result));
    drainUntil([&] {
      auto* text = std::get_if<std::string>(&result);
      return !text || *text != "(not finished)";
    });
    return result;
  }
  std::optional<std::string> run(std::function<Async<void>()> operation) {
    std::optional<std::string> failure = "(not finished)";
    LumoraCore::spawn(main, [](auto operation, auto* failure) -> Async<void> {
      try {
        co_await operation();
        failure->reset();
      } catch (const std::exception& e) {
        *failure = e.what();
      }
    }(std::move(operation), &failure));
    drainUntil([&] { return failure != "(not finished)"; });
    return failure;
  }
  // Runs a job to the end of its lane stream.
  void finishJob(ImageEngineKind engine) {
    auto job = newJob();
    ASSERT_TRUE(std::holds_alternative<GenerationEventStream>(generate(job, request(engine))));
    lanes.streams.at(job).finish();
    drain();
    ASSERT_FALSE(router->active());
  }
  Log takeLog() { return std::exchange(*lanes.log, {}); }
};

// Reads every event of a stream on the main executor; kinds by index of the event variant.
std::vector<std::size_t> readAll(RouterHarness& h, GenerationEventStream stream) {
  std::vector<std::size_t> kinds;
  LumoraCore::spawn(h.main, [](GenerationEventStream stream, std::vector<std::size_t>* kinds) -> Async<void> {
    while (auto event = co_await stream.next()) kinds->push_back(event->value.index());
  }(stream, &kinds));
  h.drain();
  return kinds;
}

constexpr std::size_t acknowledgedIndex = 4;

TEST(MacRoutedGenerationService, AllowsOneJobAtATimeAndRelaysTheLaneStreamUntilItEnds) {
  RouterHarness h;
  const auto first = newJob();
  auto stream = std::get<GenerationEventStream>(h.generate(first, request(ImageEngineKind::diri2)));
  EXPECT_EQ((Log{"standard.generate"}), h.takeLog());
  ASSERT_TRUE(h.router->active());
  EXPECT_TRUE(h.router->active()->delegated);

  for (const auto& job : {first, newJob()}) {
    EXPECT_EQ(std::string("A generation is already active"),
              std::get<std::string>(h.generate(job, request(ImageEngineKind::castoraVude))));
    ASSERT_TRUE(h.router->active());
    EXPECT_EQ(first, h.router->active()->id);
  }
  EXPECT_TRUE(h.takeLog().empty());

  auto lane = h.lanes.streams.at(first);
  lane.send(GenerationEvent::started());
  lane.send(GenerationEvent::progress({"Denoising", 0.5}));
  lane.finish();
  EXPECT_EQ((std::vector<std::size_t>{3, 0}), readAll(h, stream));
  EXPECT_FALSE(h.router->active());
  EXPECT_TRUE(std::holds_alternative<GenerationEventStream>(h.generate(newJob(), request(ImageEngineKind::diri2))));
}

TEST(MacRoutedGenerationService, PreparesEachLaneByFreeingTheOthersInOrder) {
  struct Case {
    ImageEngineKind engine;
    std::optional<int> pressure;
    Log expected;
  };
  const std::string folder = "helper.folder " + (std::filesystem::path(std::getenv("HOME")) / "Pictures" / "Lumora").string();
  const std::vector<Case> cases = {
      {ImageEngineKind::diri2, 1, {"flux.release", "goodHigh.release", "standard.generate"}},
      {ImageEngineKind::diri2, 2, {"flux.release", "goodHigh.release", "helper.discard", "standard.generate"}},
      {ImageEngineKind::castoraVude, 1, {"flux.release", "goodHigh.release", folder, "helper.generate"}},
      {ImageEngineKind::castoraVude, 4,
       {"flux.release", "goodHigh.release", "standard.unload", folder, "helper.generate"}},
      {ImageEngineKind::goodHigh, 1, {"flux.release", "standard.unload", "helper.discard", "goodHigh.generate"}},
      {ImageEngineKind::fluxKlein4B, 1, {"goodHigh.release", "standard.unload", "helper.discard", "flux.generate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Platform::Json::rawValue(c.engine)) + " at pressure " + std::to_string(*c.pressure));
    RouterHarness h;
    // Both in-process lanes hold a service (and so a resident model) before the job.
    h.finishJob(ImageEngineKind::goodHigh);
    h.finishJob(ImageEngineKind::fluxKlein4B);
    h.takeLog();
    h.pressure = c.pressure;
    ASSERT_TRUE(std::holds_alternative<GenerationEventStream>(h.generate(newJob(), request(c.engine))));
    EXPECT_EQ(c.expected, h.takeLog());
    EXPECT_EQ(1, h.lanes.goodHighServices);  // reused, never recreated
    EXPECT_EQ(1, h.lanes.fluxServices);
  }
}

TEST(MacRoutedGenerationService, AFreshStandardJobReleasesNothingAndAnUnreadablePressureIsSaidOnce) {
  RouterHarness h;
  h.finishJob(ImageEngineKind::diri2);
  EXPECT_EQ((Log{"standard.generate"}), h.takeLog());
  EXPECT_TRUE(h.diagnostics.empty());

  h.pressure.reset();
  h.finishJob(ImageEngineKind::diri2);
  h.finishJob(ImageEngineKind::castoraVude);
  const std::string folder = "helper.folder " + h.lanes.output.string();
  EXPECT_EQ((Log{"helper.discard", "standard.generate", "standard.unload", folder, "helper.generate"}), h.takeLog());
  EXPECT_EQ((std::vector<std::string>{"Memory pressure level is unreadable; releasing the inactive engine\n"}),
            h.diagnostics);
}

TEST(MacRoutedGenerationService, RefusesHostedEditsWithoutTouchingALane) {
  RouterHarness h;
  for (auto engine : {ImageEngineKind::diri2, ImageEngineKind::castoraVude}) {
    EXPECT_EQ(std::string("Cloud Beta is not available yet."),
              std::get<std::string>(h.generate(newJob(), request(engine, LumoraDomain::EditMode::fullPicture, true))));
    EXPECT_FALSE(h.router->active());
    EXPECT_TRUE(h.router->hostedJobs().empty());
  }
  EXPECT_TRUE(h.takeLog().empty());
  // An inpaint edit, or a full-picture edit on an in-process lane, goes to its lane.
  h.finishJob(ImageEngineKind::diri2);
  EXPECT_TRUE(std::holds_alternative<GenerationEventStream>(
      h.generate(newJob(), request(ImageEngineKind::diri2, LumoraDomain::EditMode::inpaint, true))));
}

TEST(MacRoutedGenerationService, AFailingLaneEndsTheJobWithItsOwnError) {
  RouterHarness h;
  h.lanes.generateFailure = "The worker could not start.";
  EXPECT_EQ(std::string("The worker could not start."),
            std::get<std::string>(h.generate(newJob(), request(ImageEngineKind::diri2))));
  EXPECT_FALSE(h.router->active());

  h.lanes.generateFailure.reset();
  h.lanes.goodHighHasJob = true;
  h.finishJob(ImageEngineKind::goodHigh);
  EXPECT_EQ(std::string("The model must finish its request before release"),
            std::get<std::string>(h.generate(newJob(), request(ImageEngineKind::diri2))));
  EXPECT_TRUE(h.router->hasGoodHighService());
  EXPECT_FALSE(h.router->active());
}

TEST(MacRoutedGenerationService, ReusesTheFluxServiceUntilItsConfigurationChanges) {
  RouterHarness h;
  h.finishJob(ImageEngineKind::fluxKlein4B);
  h.finishJob(ImageEngineKind::fluxKlein4B);
  EXPECT_EQ(1, h.lanes.fluxServices);
  h.lanes.fluxConfiguration = "flux-b";
  h.takeLog();
  h.finishJob(ImageEngineKind::fluxKlein4B);
  EXPECT_EQ(2, h.lanes.fluxServices);
  EXPECT_EQ((Log{"standard.unload", "helper.discard", "flux.release", "flux.make flux-b", "flux.generate"}), h.takeLog());

  h.lanes.fluxRecordedFailure = "The FLUX pack failed natively.";
  h.lanes.fluxConfiguration = "flux-c";
  EXPECT_EQ(std::string("The FLUX pack failed natively."),
            std::get<std::string>(h.generate(newJob(), request(ImageEngineKind::fluxKlein4B))));
  EXPECT_EQ(2, h.lanes.fluxServices);
}

TEST(MacRoutedGenerationService, AJobCancelledWhilePreparedIsAcknowledgedWithoutReachingItsLane) {
  RouterHarness h;
  h.pressure = 2;
  h.lanes.gates["helper.discard"].closed = true;
  const auto job = newJob();
  std::variant<GenerationEventStream, std::string> result = std::string("(waiting)");
  LumoraCore::spawn(h.main, [](auto router, auto job, auto* result) -> Async<void> {
    *result = co_await router->generate(job, request(ImageEngineKind::diri2));
  }(h.router, job, &result));
  h.drain();
  ASSERT_TRUE(h.router->active());
  EXPECT_FALSE(h.router->active()->delegated);
  EXPECT_FALSE(h.run([&] { return h.router->cancel(job); }));
  EXPECT_TRUE(h.router->cancelled().contains(job));
  h.lanes.gates["helper.discard"].open();
  h.drain();
  EXPECT_EQ((std::vector<std::size_t>{acknowledgedIndex}), readAll(h, std::get<GenerationEventStream>(result)));
  EXPECT_EQ((Log{"helper.discard"}), h.takeLog());  // the release made stays made; no generate
  EXPECT_FALSE(h.router->active());
  EXPECT_TRUE(h.router->cancelled().empty());
}

TEST(MacRoutedGenerationService, ForwardsCancellationOnlyForTheDelegatedActiveJob) {
  RouterHarness h;
  EXPECT_FALSE(h.run([&] { return h.router->cancel(newJob()); }));
  const auto job = newJob();
  ASSERT_TRUE(std::holds_alternative<GenerationEventStream>(h.generate(job, request(ImageEngineKind::castoraVude))));
  h.takeLog();
  EXPECT_FALSE(h.run([&] { return h.router->cancel(newJob()); }));
  EXPECT_TRUE(h.router->cancelled().empty());
  EXPECT_FALSE(h.run([&] { return h.router->cancel(job); }));
  EXPECT_EQ((Log{"helper.cancel"}), h.takeLog());
  EXPECT_TRUE(h.router->cancelled().contains(job));
  h.lanes.streams.at(job).finish();
  h.drain();
  EXPECT_TRUE(h.router->cancelled().empty());
}

TEST(MacRoutedGenerationService, PreparesConditioningOnlyForAStandardRequestWithNothingActive) {
  RouterHarness h;
  EXPECT_FALSE(h.run([&] { return h.router->prepareConditioning(request(ImageEngineKind::goodHigh)); }));
  EXPECT_FALSE(h.run([&] { return h.router->prepareConditioning(request(ImageEngineKind::diri2)); }));
  EXPECT_EQ((Log{"standard.prepare"}), h.takeLog());
  ASSERT_TRUE(std::holds_alternative<GenerationEventStream>(h.generate(newJob(), request(ImageEngineKind::diri2))));
  h.takeLog();
  EXPECT_FALSE(h.run([&] { return h.router->prepareConditioning(request(ImageEngineKind::diri2)); }));
  EXPECT_FALSE(h.run([&] { return h.router->discardPreparedConditioning(); }));
  EXPECT_EQ((Log{"standard.invalidate"}), h.takeLog());
}

TEST(MacRoutedGenerationService, ReleasesTheLanesInOrder) {
  RouterHarness h;
  EXPECT_FALSE(h.run([&] { return h.router->releaseImageEngines(); }));
  EXPECT_EQ((Log{"helper.discard", "standard.unload", "goodHigh.retirePacks"}), h.takeLog());

  h.finishJob(ImageEngineKind::goodHigh);
  h.finishJob(ImageEngineKind::fluxKlein4B);
  h.takeLog();
  EXPECT_FALSE(h.run([&] { return h.router->releaseImageEngines(); }));
  EXPECT_EQ((Log{"flux.release", "goodHigh.release", "helper.discard", "standard.unload", "goodHigh.retirePacks"}),
            h.takeLog());
  EXPECT_FALSE(h.router->hasFluxService());
  EXPECT_FALSE(h.router->hasGoodHighService());
}

TEST(MacRoutedGenerationService, ReleaseStopsAtTheFirstRefusal) {
  RouterHarness h;
  h.finishJob(ImageEngineKind::goodHigh);
  h.finishJob(ImageEngineKind::fluxKlein4B);
  h.takeLog();
  h.lanes.goodHighHasJob = true;
  EXPECT_EQ(std::string("The model must finish its request before release"),
            h.run([&] { return h.router->releaseImageEngines(); }));
  EXPECT_EQ((Log{"flux.release"}), h.takeLog());
  EXPECT_FALSE(h.router->hasFluxService());
  EXPECT_TRUE(h.router->hasGoodHighService());

  h.lanes.goodHighHasJob = false;
  h.lanes.failures["helper.discard"] = "The helper did not stop.";
  EXPECT_EQ(std::string("The helper did not stop."), h.run([&] { return h.router->releaseImageEngines(); }));
  EXPECT_EQ((Log{"goodHigh.release", "helper.discard"}), h.takeLog());
}

TEST(MacRoutedGenerationService, ReleaseWaitsAtMostSixtySecondsForTheCancelledJob) {
  using namespace std::chrono_literals;
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends after 59 s" : "never ends");
    RouterHarness h;
    const auto job = newJob();
    ASSERT_TRUE(std::holds_alternative<GenerationEventStream>(h.generate(job, request(ImageEngineKind::diri2))));
    h.takeLog();
    std::vector<std::chrono::nanoseconds> polls;
    h.clock->onSleep = [&](std::chrono::nanoseconds at) {
      polls.push_back(at);
      if (ends && at >= 59s) h.lanes.streams.at(job).finish();
    };
    const auto failure = h.run([&] { return h.router->releaseImageEngines(); });
    ASSERT_FALSE(polls.empty());
    for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(50ms, polls[i] - polls[i - 1]);
    if (ends) {
      EXPECT_FALSE(failure);
      EXPECT_EQ((Log{"standard.cancel", "helper.discard", "standard.unload", "goodHigh.retirePacks"}), h.takeLog());
    } else {
      EXPECT_EQ("Generation " + job.rawValue.uuidString() + " did not finish cancelling within 60 seconds", failure);
      EXPECT_GT(polls.back(), 60s);
      EXPECT_LE(polls.back(), 60s + 50ms);
      EXPECT_EQ((Log{"standard.cancel"}), h.takeLog());  // nothing released
    }
  }
}

TEST(MacRoutedGenerationService, ARenderedPictureNobodyReceivesIsRemovedOnlyWhenItIsTheJobsOwn) {
  struct Case {
    std::string name;
    bool sameID;
    bool samePath;
    bool removed;
  };
  for (const auto& c : std::vector<Case>{{"own picture", true, true, true},
                                         {"other record", false, true, false},
                                         {"other file", true, false, false}}) {
    SCOPED_TRACE(c.name);
    RouterHarness h;
    const auto job = newJob();
    auto stream = std::get<GenerationEventStream>(h.generate(job, request(ImageEngineKind::diri2)));
    h.takeLog();
    // The store stops listening: its reading task is cancelled.
    auto reader = LumoraCore::spawn(h.main, [](GenerationEventStream stream) -> Async<void> {
      while (co_await stream.next()) {
      }
    }(stream));
    h.drain();
    reader.cancel();
    h.drain();
    EXPECT_EQ((Log{"standard.cancel"}), h.takeLog());  // the consumer's cancellation reached the lane

    const auto expected = h.router->expectedOutput(job, ImageEngineKind::diri2);
    const auto path = c.samePath ? expected : h.lanes.output / "elsewhere.png";
    std::ofstream(path) << "png";
    LumoraDomain::RenderRecord record;
    record.id = LumoraDomain::RenderRecordID{c.sameID ? job.rawValue : Platform::UUID::random()};
    record.outputAsset = LumoraDomain::OutputAssetReference{path.string()};
    h.lanes.streams.at(job).send(GenerationEvent::completed(record));
    h.lanes.streams.at(job).finish();
    h.drain();
    EXPECT_EQ(!c.removed, std::filesystem::exists(path));
    if (c.removed) {
      EXPECT_TRUE(h.diagnostics.empty());
    } else {
      EXPECT_EQ((std::vector<std::string>{"Routed output cleanup refused mismatched result " +
                                          record.id.rawValue.uuidString() + " at " + path.string() +
                                          "; output retained\n"}),
                h.diagnostics);
    }
    EXPECT_FALSE(h.router->active());
  }
}

TEST(MacRoutedGenerationService, AFailedConsumerCancellationIsOnlyLogged) {
  RouterHarness h;
  const auto job = newJob();
  auto stream = std::get<GenerationEventStream>(h.generate(job, request(ImageEngineKind::diri2)));
  h.lanes.failures["standard.cancel"] = "The worker is gone.";
  auto reader = LumoraCore::spawn(h.main, [](GenerationEventStream stream) -> Async<void> {
    while (co_await stream.next()) {
    }
  }(stream));
  h.drain();
  reader.cancel();
  h.drain();
  EXPECT_EQ((std::vector<std::string>{"Routed cleanup failed: The worker is gone.\n"}), h.diagnostics);
  // A stream that ends normally asks for no cancellation.
  h.lanes.streams.at(job).finish();
  h.drain();
  h.takeLog();
  auto second = newJob();
  auto normal = std::get<GenerationEventStream>(h.generate(second, request(ImageEngineKind::diri2)));
  h.lanes.streams.at(second).finish();
  readAll(h, normal);
  EXPECT_EQ((Log{"standard.generate"}), h.takeLog());
}

TEST(MacRoutedGenerationService, NamesEachJobsExpectedOutput) {
  RouterHarness h;
  const auto job = newJob();
  const auto uuid = job.rawValue.uuidString();
  EXPECT_EQ(h.lanes.output / (uuid + ".png"), h.router->expectedOutput(job, ImageEngineKind::castoraVude));
  for (auto engine : {ImageEngineKind::diri2, ImageEngineKind::goodHigh, ImageEngineKind::fluxKlein4B})
    EXPECT_EQ(h.lanes.output / ("render-" + uuid + ".png"), h.router->expectedOutput(job, engine));
}

TEST(UnavailableLanes, RefuseWithASentenceAndHaveNothingToRelease) {
  RouterHarness fakes;
  auto lanes = Lumora::unavailableLanes(fakes.lanes.output);
  auto router = MacRoutedGenerationService::make({lanes.standard, lanes.editHelper, lanes.goodHigh, lanes.flux},
                                                 fakes.main, fakes.clock, [] { return std::optional<int>(1); },
                                                 [](const std::string&) {});
  fakes.router = router;
  const std::map<ImageEngineKind, std::string> sentences = {
      {ImageEngineKind::diri2, "The Standard picture lane is not available in this build."},
      {ImageEngineKind::castoraVude, "The Classic picture lane is not available in this build."},
      {ImageEngineKind::goodHigh, "The Good and High picture lane is not available in this build."},
      {ImageEngineKind::fluxKlein4B, "The Fast picture lane is not available in this build."},
  };
  for (const auto& [engine, sentence] : sentences) {
    EXPECT_EQ(sentence, std::get<std::string>(fakes.generate(newJob(), request(engine))));
    EXPECT_FALSE(router->active());
  }
  EXPECT_FALSE(fakes.run([&] { return router->releaseImageEngines(); }));
}

}  // namespace
