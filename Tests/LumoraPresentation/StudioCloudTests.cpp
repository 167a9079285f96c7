#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

RenderRecord cloudRecord(std::uint64_t n) {
  auto record = recordFor(uuidNumber(n));
  LumoraDomain::CloudGenerationRecord cloud;
  cloud.jobID = "remote-" + std::to_string(n);
  cloud.model = "cloud-model";
  cloud.prompt = "a harbour";
  record.cloud = cloud;
  return record;
}

// A cloud operation the test drives: it reports phases and finishes when told.
struct RemoteJob {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  StudioStore::CloudProgress progress;
  std::optional<RenderRecord> result;
  std::exception_ptr error;
  int calls = 0;
};

Async<RenderRecord> runRemote(std::shared_ptr<RemoteJob> job, StudioStore::CloudProgress progress) {
  ++job->calls;
  job->progress = std::move(progress);
  auto opened = co_await job->gate->wait();
  if (!opened) throw LumoraCore::CancellationError();
  if (job->error) std::rethrow_exception(job->error);
  co_return *job->result;
}

struct Cloud : StudioHarness {
  std::shared_ptr<RemoteJob> remote = std::make_shared<RemoteJob>();
  Cloud() { load(); }
  StudioStore::CloudOperation operation() {
    return [job = remote](StudioStore::CloudProgress progress) { return runRemote(job, std::move(progress)); };
  }
  LumoraCore::TaskHandle start(StudioJobID id) {
    auto handle = LumoraCore::spawn(main, store->runCloudJob(id, operation()));
    drain();
    return handle;
  }
  void finish() {
    remote->gate->open();
    drain();
  }
  void expectEnded(const StudioJobID& id) {
    EXPECT_EQ(store->cloudGenerationJobID, std::nullopt);
    EXPECT_FALSE(store->cancelledJobIDs.contains(id));
    EXPECT_FALSE(store->persistingJobIDs.contains(id));
  }
};

const StudioJobID job{uuidNumber(77)};

}  // namespace

TEST(StudioCloudJob, PublishesTheRecordOnceAtTheTop) {
  Cloud h;
  auto existing = cloudRecord(77);
  existing.imageDescription = "old copy";
  h.store->setHistory({recordFor(uuidNumber(5)), existing});
  h.remote->result = cloudRecord(77);
  auto caller = h.start(job);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(job));
  EXPECT_EQ(h.store->cloudGenerationJobID, job);
  h.remote->progress("Queued");
  EXPECT_EQ(h.store->generation(), StudioGenerationState::running(job, GenerationProgress("Queued")));
  EXPECT_FALSE(caller.isDone());
  h.finish();
  EXPECT_TRUE(caller.isDone());
  ASSERT_EQ(h.store->history().size(), 2u);
  EXPECT_EQ(h.store->history()[0].id, existing.id);
  EXPECT_EQ(h.store->history()[0].imageDescription, "a picture");
  EXPECT_EQ(h.store->selectedRenderID(), existing.id);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::completed(existing.id));
  EXPECT_EQ(h.store->feedback()->message, "Generation complete");
  h.expectEnded(job);
}

TEST(StudioCloudJob, ABusyStoreNeverCallsTheOperation) {
  Cloud h;
  h.store->setAssistant(AssistantState{AssistantState::Refining{}});
  h.start(job);
  EXPECT_EQ(h.remote->calls, 0);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
}

TEST(StudioCloudJob, ProgressAfterCancelOrForAnotherJobChangesNothing) {
  Cloud h;
  h.remote->result = cloudRecord(77);
  h.start(job);
  h.remote->progress("Running");
  auto progress = h.remote->progress;
  // Another job's report is ignored.
  h.store->applyCloudProgress("Other", StudioJobID{uuidNumber(78)});
  EXPECT_EQ(h.store->generation(), StudioGenerationState::running(job, GenerationProgress("Running")));
  h.run(h.store->cancelGeneration());
  progress("Late");
  auto failure = h.store->generationFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, StudioFailure::Kind::cancellation);
  EXPECT_EQ(failure->recovery, StudioFailure::Recovery::none);
  EXPECT_EQ(failure->message, "Cloud tracking stopped. The remote job may still run; its pending job is retained.");
  EXPECT_TRUE(h.history->saved.empty());
  h.expectEnded(job);
}

TEST(StudioCloudJob, CancellingTheCallerStopsTheTracking) {
  Cloud h;
  auto caller = h.start(job);
  caller.cancel();
  h.drain();
  EXPECT_TRUE(caller.isDone());
  EXPECT_TRUE(h.store->generationFailure());
  EXPECT_EQ(h.store->generationFailure()->kind, StudioFailure::Kind::cancellation);
  h.expectEnded(job);
}

TEST(StudioCloudJob, RejectsLocalProvenanceAndBadResults) {
  struct Case {
    std::function<void(RenderRecord&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](RenderRecord& r) { r.cloud.reset(); }, "Cloud publication returned local engine provenance."},
      {[](RenderRecord& r) { r.telemetry = LumoraDomain::RuntimeTelemetry{}; },
       "Cloud publication returned local engine provenance."},
      {[](RenderRecord& r) { r.effectiveRequest = GenerationRequest(GenerationRequest::Fields{}); },
       "Cloud publication returned local engine provenance."},
  };
  for (const auto& c : cases) {
    Cloud h;
    auto record = cloudRecord(77);
    c.spoil(record);
    h.remote->result = record;
    h.start(job);
    h.finish();
    auto failure = h.store->generationFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->kind, StudioFailure::Kind::generation);
    EXPECT_TRUE(h.history->saved.empty());
    EXPECT_TRUE(h.store->history().empty());
    h.expectEnded(job);
  }
}

TEST(StudioCloudJob, OperationAndSaveErrors) {
  Cloud h;
  h.remote->error = std::make_exception_ptr(LumoraCore::Error("The remote job failed."));
  h.start(job);
  h.finish();
  EXPECT_EQ(h.store->generationFailure()->message, "The remote job failed.");
  EXPECT_EQ(h.store->generationFailure()->recovery, StudioFailure::Recovery::retry);

  Cloud s;
  s.remote->result = cloudRecord(77);
  s.history->saveError = "disk full";
  s.start(job);
  s.finish();
  EXPECT_EQ(s.store->generationFailure()->kind, StudioFailure::Kind::persistence);
  EXPECT_TRUE(s.store->history().empty());
  EXPECT_EQ(s.store->feedback(), std::nullopt);
  s.expectEnded(job);
}

TEST(StudioCloudJob, ALateFailureOfAnotherJobIsDropped) {
  Cloud h;
  h.start(job);
  h.store->failGeneration(StudioJobID{uuidNumber(78)}, "late", StudioFailure::Kind::generation);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(job));
  EXPECT_TRUE(h.store->generationTask);
}
