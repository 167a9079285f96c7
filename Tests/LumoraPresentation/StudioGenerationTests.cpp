#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

const StudioFailure* failureOf(const StudioGenerationState& state) {
  auto failed = state.as<StudioGenerationState::Failed>();
  return failed ? &failed->failure : nullptr;
}

}  // namespace

TEST(StudioGeneration, AJobRunsFromCreateToThePublishedRecord) {
  StudioHarness h;
  h.load();
  h.store->modifyDraft([](GenerationDraft& d) { d.visualBrief = "a lighthouse"; });
  const auto job = h.beginJob();
  ASSERT_EQ(h.generation->jobs.size(), 1u);
  EXPECT_EQ(h.generation->last().jobID, job);
  EXPECT_EQ(h.generation->last().request.visualBrief(), "a lighthouse");
  EXPECT_EQ(h.generation->last().request.seed(), h.requests->seeds.back()) << "a fresh seed for every job";
  EXPECT_EQ(h.store->capturedRequest(), h.generation->last().request);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(job));

  h.send(GenerationEvent::started());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::running(job, GenerationProgress("Starting")));
  h.send(GenerationEvent::progress(GenerationProgress("Denoising", 0.5, 2, 1, 4)));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::running(job, GenerationProgress("Denoising", 0.5, 2, 1, 4)));

  const auto record = recordFor(job.rawValue);
  h.send(GenerationEvent::completed(record));
  ASSERT_EQ(h.history->saved.size(), 1u);
  EXPECT_EQ(h.store->history().front(), record);
  EXPECT_EQ(h.store->selectedRenderID(), record.id);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::completed(record.id));
  ASSERT_TRUE(h.store->feedback());
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::generated);
  EXPECT_EQ(h.store->feedback()->message, "Generation complete");
  EXPECT_TRUE(h.store->persistingJobIDs.empty());
  EXPECT_FALSE(h.store->generationTask);

  h.generation->last().stream.finish();
  h.drain();
  EXPECT_EQ(h.store->generation(), StudioGenerationState::completed(record.id)) << "a finished stream after publication";
}

TEST(StudioGeneration, CreateDoesNothingUnlessEveryStartConditionHolds) {
  struct Case {
    const char* name;
    std::function<void(StudioHarness&)> setUp;
  };
  const Case cases[] = {
      {"readiness probing", [](StudioHarness& h) { h.store->setReadiness(StudioReadiness::probing()); }},
      {"setup required",
       [](StudioHarness& h) { h.store->setReadiness(StudioReadiness::setupRequired(LumoraDomain::ModelReadinessReport{})); }},
      {"video studio in front", [](StudioHarness& h) { h.store->setImageStudioActive(false, std::nullopt); }},
      {"work paused", [](StudioHarness& h) { h.store->pauseImageWork("Installing models"); }},
      {"job already active", [](StudioHarness& h) { h.beginJob(); }},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.load();
    c.setUp(h);
    const auto before = h.store->generation();
    const auto jobsBefore = h.generation->jobs.size();
    h.store->beginGeneration(h.store->draft());
    h.drain();
    EXPECT_EQ(h.store->generation(), before) << c.name;
    EXPECT_EQ(h.generation->jobs.size(), jobsBefore) << c.name;
  }
}

TEST(StudioGeneration, FactoryRefusalIsAValidationFailureWithoutCapturedRequest) {
  StudioHarness h;
  h.load();
  h.requests->refusal = "The Good model pack is not admitted.";
  h.store->beginGeneration(h.store->draft());
  const auto* failure = failureOf(h.store->generation());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, StudioFailure::Kind::validation);
  EXPECT_EQ(failure->message, "The Good model pack is not admitted.");
  EXPECT_EQ(failure->recovery, StudioFailure::Recovery::retry);
  EXPECT_FALSE(h.store->capturedRequest());
  EXPECT_TRUE(h.generation->jobs.empty());
}

TEST(StudioGeneration, ServiceRefusalAndEarlyStreamEndFailTheJob) {
  {
    StudioHarness h;
    h.load();
    h.generation->refuseGenerate = "Previous request cleanup is still active";
    h.beginJob();
    const auto* failure = failureOf(h.store->generation());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, StudioFailure::Kind::generation);
    EXPECT_EQ(failure->message, "Previous request cleanup is still active");
  }
  {
    // Progress before `started` is lost, and a record arriving while still preparing is neither
    // stored nor published; the stream then ends without a terminal event.
    StudioHarness h;
    h.load();
    const auto job = h.beginJob();
    h.send(GenerationEvent::progress(GenerationProgress("Early", 0.1)));
    EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(job));
    h.send(GenerationEvent::completed(recordFor(job.rawValue)));
    EXPECT_TRUE(h.history->saved.empty());
    EXPECT_TRUE(h.store->persistingJobIDs.empty());
    EXPECT_TRUE(h.store->cancelledJobIDs.empty());
    h.generation->last().stream.finish();
    h.drain();
    const auto* failure = failureOf(h.store->generation());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, StudioFailure::Kind::generation);
    EXPECT_EQ(failure->message, "Generation stream ended without terminal cleanup");
  }
}

TEST(StudioGeneration, FailedSaveKeepsHistoryAndSelectionUnchanged) {
  StudioHarness h;
  h.history->records = {recordFor(uuidNumber(500), "older")};
  h.load();
  const auto selectedBefore = h.store->selectedRenderID();
  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  h.history->saveError = "The history file could not be written.";
  h.send(GenerationEvent::completed(recordFor(job.rawValue)));
  const auto* failure = failureOf(h.store->generation());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, StudioFailure::Kind::persistence);
  EXPECT_EQ(failure->message, "The history file could not be written.");
  EXPECT_EQ(h.store->history().size(), 1u);
  EXPECT_EQ(h.store->selectedRenderID(), selectedBefore);
  EXPECT_TRUE(h.store->acceptanceToHistoryDurations.empty());
}

TEST(StudioGeneration, UpscaledRecordsAndInpaintJobsFinishTheirOwnWay) {
  {
    StudioHarness h;
    h.load();
    const auto job = h.beginJob();
    h.send(GenerationEvent::started());
    auto record = recordFor(job.rawValue);
    record.derivation = LumoraDomain::ImageDerivation{LumoraDomain::RenderRecordID{uuidNumber(1)}, {}, {}, "model"};
    h.send(GenerationEvent::completed(record));
    ASSERT_TRUE(h.store->feedback());
    EXPECT_EQ(h.store->feedback()->message, "Upscale complete");
    EXPECT_TRUE(h.store->maskEditorVisible()) << "not an inpaint job";
  }
  {
    StudioHarness h;
    h.load();
    h.store->modifyDraft([](GenerationDraft& d) { d.editMode = LumoraDomain::EditMode::inpaint; });
    const auto job = h.beginJob();
    h.send(GenerationEvent::started());
    h.send(GenerationEvent::completed(recordFor(job.rawValue)));
    EXPECT_FALSE(h.store->maskEditorVisible());
  }
}

TEST(StudioGeneration, EventsOfAnEarlierJobAreDropped) {
  StudioHarness h;
  h.load();
  const auto first = h.beginJob();
  auto firstStream = h.generation->last().stream;
  h.send(GenerationEvent::failed(
      StudioFailure(StudioFailure::Kind::generation, "GPU lost", std::nullopt, StudioFailure::Recovery::retry)));
  const auto second = h.beginJob();
  ASSERT_NE(first, second);
  firstStream.send(GenerationEvent::started());
  firstStream.send(GenerationEvent::completed(recordFor(first.rawValue)));
  firstStream.finish();
  h.drain();
  EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(second));
  EXPECT_TRUE(h.history->saved.empty());
  h.send(GenerationEvent::started());
  h.send(GenerationEvent::failed(
      StudioFailure(StudioFailure::Kind::service, "Out of memory", "Close apps", StudioFailure::Recovery::setup)));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::failed(StudioFailure(
                                       StudioFailure::Kind::service, "Out of memory", "Close apps",
                                       StudioFailure::Recovery::setup)))
      << "a service failure is shown exactly as sent";
  EXPECT_FALSE(h.store->feedback());
}
