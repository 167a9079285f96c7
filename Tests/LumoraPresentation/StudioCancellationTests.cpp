#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

const StudioFailure* failureOf(const StudioGenerationState& state) {
  auto failed = state.as<StudioGenerationState::Failed>();
  return failed ? &failed->failure : nullptr;
}

bool showsCancelled(const StudioStore& store) {
  return store.feedback() && store.feedback()->kind == StudioFeedback::Kind::cancelled &&
         store.feedback()->message == "Generation cancelled";
}

}  // namespace

TEST(StudioCancellation, CancelWithoutJobOrTwiceDoesNothingMore) {
  StudioHarness h;
  h.load();
  h.run(h.store->cancel());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_TRUE(h.generation->cancelCalls.empty());

  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  h.run(h.store->cancel());
  h.run(h.store->cancel());
  EXPECT_EQ(h.generation->cancelCalls, std::vector<StudioJobID>{job});
}

TEST(StudioCancellation, RunningJobKeepsItsProgressUntilAcknowledged) {
  StudioHarness h;
  h.load();
  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  const GenerationProgress atForty("Denoising", 0.4);
  h.send(GenerationEvent::progress(atForty));
  h.run(h.store->cancel());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::cancelling(job, atForty));
  EXPECT_TRUE(h.store->cancelledJobIDs.contains(job));
  h.send(GenerationEvent::progress(GenerationProgress("Denoising", 0.6)));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::cancelling(job, atForty));
  h.send(GenerationEvent::cancellationAcknowledged());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_TRUE(showsCancelled(*h.store));
  EXPECT_TRUE(h.store->cancelledJobIDs.empty());
}

TEST(StudioCancellation, CancelWhilePreparingStopsTheTaskAndEndsCancelled) {
  StudioHarness h;
  h.load();
  h.generation->generateGate = std::make_shared<Gate>();  // the service has not answered yet
  h.store->beginGeneration(h.store->draft());
  const auto job = *h.store->generation().jobID();
  h.drain();
  auto task = h.store->generationTask;
  h.run(h.store->cancel());
  EXPECT_TRUE(task.isCancelled());
  EXPECT_EQ(h.generation->cancelCalls, std::vector<StudioJobID>{job});
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_TRUE(showsCancelled(*h.store)) << "the user's cancel is not reported as a service failure";
  EXPECT_TRUE(task.isDone());
}

TEST(StudioCancellation, CancelDuringTheSaveRemovesTheResultWithoutAskingTheService) {
  StudioHarness h;
  h.load();
  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  h.history->saveGate = std::make_shared<Gate>();
  const auto record = recordFor(job.rawValue);
  h.send(GenerationEvent::completed(record));
  ASSERT_TRUE(h.store->persistingJobIDs.contains(job));
  h.run(h.store->cancel());
  EXPECT_TRUE(h.generation->cancelCalls.empty());
  h.history->saveGate->open();
  h.drain();
  ASSERT_EQ(h.history->discarded.size(), 1u);
  EXPECT_EQ(h.history->discarded.front(), record);
  EXPECT_TRUE(h.history->records.empty());
  EXPECT_TRUE(h.store->history().empty());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_TRUE(showsCancelled(*h.store));
  EXPECT_TRUE(h.store->persistingJobIDs.empty());
  EXPECT_TRUE(h.store->cancelledJobIDs.empty());
  EXPECT_FALSE(h.store->serviceStartLags.contains(job));
}

TEST(StudioCancellation, AResultBeforeTheAcknowledgementIsRemovedAndTheAcknowledgementIgnored) {
  StudioHarness h;
  h.load();
  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  h.run(h.store->cancel());
  h.send(GenerationEvent::completed(recordFor(job.rawValue)));
  EXPECT_EQ(h.history->discarded.size(), 1u);
  EXPECT_TRUE(h.history->saved.empty()) << "a cancelled job's record is never stored";
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  const auto feedback = h.store->feedback();
  h.send(GenerationEvent::cancellationAcknowledged());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_EQ(h.store->feedback(), feedback);
}

TEST(StudioCancellation, CleanUpOutcomesBecomeTheRightFailure) {
  struct Case {
    const char* name;
    bool foreignRecord;
    std::optional<std::string> saveError;     // the save fails after the cancel landed
    std::optional<std::string> discardError;
    StudioFailure::Kind kind;
    std::string message;  // "%J" / "%R" stand for the job's and the record's UUID texts
  };
  const Case cases[] = {
      {"foreign record", true, std::nullopt, std::nullopt, StudioFailure::Kind::cancellation,
       "Cancellation cleanup refused: result %R does not belong to job %J. Record and output retained."},
      {"removal fails", false, std::nullopt, "Output is locked", StudioFailure::Kind::cancellation,
       "Cancellation cleanup failed: Output is locked"},
      {"save and removal fail", false, "Disk full", "Output is locked", StudioFailure::Kind::cancellation,
       "Persistence failed: Disk full. Cancellation cleanup failed: Output is locked"},
      {"save fails, removal works", false, "Disk full", std::nullopt, StudioFailure::Kind::persistence, "Disk full"},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.load();
    const auto job = h.beginJob();
    h.send(GenerationEvent::started());
    const auto record = recordFor(c.foreignRecord ? uuidNumber(777) : job.rawValue);
    h.history->discardError = c.discardError;
    if (c.saveError) {
      h.history->saveGate = std::make_shared<Gate>();
      h.send(GenerationEvent::completed(record));
      h.run(h.store->cancel());
      h.history->saveError = c.saveError;
      h.history->saveGate->open();
      h.drain();
    } else {
      h.run(h.store->cancel());
      h.send(GenerationEvent::completed(record));
    }
    std::string expected = c.message;
    if (auto at = expected.find("%R"); at != std::string::npos) expected.replace(at, 2, record.id.rawValue.uuidString());
    if (auto at = expected.find("%J"); at != std::string::npos) expected.replace(at, 2, job.rawValue.uuidString());
    const auto* failure = failureOf(h.store->generation());
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind, c.kind) << c.name;
    EXPECT_EQ(failure->message, expected) << c.name;
    EXPECT_EQ(failure->recovery, StudioFailure::Recovery::retry) << c.name;
    if (c.foreignRecord) {
      EXPECT_TRUE(h.history->discarded.empty()) << "nothing is removed for a foreign record";
    }
  }
}

TEST(StudioCancellation, ServiceRefusingTheCancelFailsTheJob) {
  StudioHarness h;
  h.load();
  h.beginJob();
  h.send(GenerationEvent::started());
  h.generation->refuseCancel = "Active helper is missing";
  h.run(h.store->cancel());
  const auto* failure = failureOf(h.store->generation());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, StudioFailure::Kind::cancellation);
  EXPECT_EQ(failure->message, "Active helper is missing");
}

TEST(StudioCancellation, AFailedEventWhileCancellingWins) {
  StudioHarness h;
  h.load();
  h.beginJob();
  h.send(GenerationEvent::started());
  h.run(h.store->cancel());
  const StudioFailure gpu(StudioFailure::Kind::generation, "GPU fault", std::nullopt, StudioFailure::Recovery::none);
  h.send(GenerationEvent::failed(gpu));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::failed(gpu));
}

TEST(StudioCancellation, TearingDownTheExecutorReleasesAStoreWhoseJobIsSuspended) {
  std::weak_ptr<StudioStore> weakStore;
  std::weak_ptr<FakeGenerationService> weakService;
  {
    StudioHarness h;
    h.load();
    h.beginJob();
    h.send(GenerationEvent::started());
    h.history->saveGate = std::make_shared<Gate>();
    h.send(GenerationEvent::completed(recordFor(h.store->generation().jobID()->rawValue)));
    weakStore = h.store;
    weakService = h.generation;
    // The job's task is suspended in the history save and holds the store.
    h.store.reset();
    EXPECT_FALSE(weakStore.expired());
  }
  EXPECT_TRUE(weakStore.expired());
  EXPECT_TRUE(weakService.expired());
}

TEST(StudioCancellation, CloudAndUpscaleJobsAreStoppedThroughTheirOwnTask) {
  for (const bool cloud : {true, false}) {
    StudioHarness h;
    h.load();
    const StudioJobID job{uuidNumber(50)};
    auto gate = std::make_shared<Gate>();
    bool taskEnded = false;
    auto body = [](std::shared_ptr<Gate> g, bool* ended) -> Async<void> {
      co_await g->wait();
      *ended = true;
    };
    if (cloud) {
      h.store->cloudGenerationJobID = job;
    } else {
      h.store->resultUpscaleJobID = job;
    }
    h.store->setGeneration(StudioGenerationState::running(job, GenerationProgress("Uploading")));
    h.store->generationTask = LumoraCore::spawn(h.main, body(gate, &taskEnded));
    h.drain();
    auto cancelling = h.run(h.store->cancel());
    EXPECT_TRUE(cancelling.isDone());
    EXPECT_TRUE(taskEnded) << "cancel waits for the job's task to end";
    EXPECT_TRUE(h.generation->cancelCalls.empty()) << "the generation service is not involved";
    EXPECT_EQ(h.store->generation(), StudioGenerationState::cancelling(job, GenerationProgress("Uploading")));
  }
}
