#include <gtest/gtest.h>

#include "LumoraPresentation/StudioAction.h"
#include "StudioFakes.h"

using namespace StudioTesting;
using ID = StudioActionID;

namespace {

struct Acting : StudioHarness {
  Acting() {
    load();
    store->isReadableFile = [](const std::string&) { return true; };
    store->setExpandBeforeGenerating(false);
    drain();
  }
  RenderRecord select(std::uint64_t n = 900) {
    auto record = recordFor(uuidNumber(n));
    auto records = store->history();
    records.insert(records.begin(), record);
    store->setHistory(records);
    store->setSelectedRenderID(record.id);
    return record;
  }
  const PresentationItem::Error* error() {
    return store->presentationItem() ? store->presentationItem()->as<PresentationItem::Error>() : nullptr;
  }
  StudioFailure validationFailure(std::string message) {
    return StudioFailure(StudioFailure::Kind::validation, std::move(message), std::nullopt, StudioFailure::Recovery::retry);
  }
};

}  // namespace

TEST(StudioPerform, DeleteAsksForConfirmationAndConfirmRunsWithoutAskingAgain) {
  Acting h;
  auto record = h.select();
  h.history->records = h.store->history();
  h.run(h.store->perform(ID::deleteRecord));
  ASSERT_TRUE(h.store->presentationItem());
  auto* confirmation = h.store->presentationItem()->as<PresentationItem::Confirmation>();
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->action, ID::deleteRecord);
  EXPECT_EQ(confirmation->title, "Delete Picture?");
  EXPECT_TRUE(h.history->deleteCalls.empty());
  h.run(h.store->confirm(ID::deleteRecord));
  ASSERT_EQ(h.history->deleteCalls.size(), 1u);
  EXPECT_EQ(h.history->deleteCalls[0].id, record.id);
  EXPECT_EQ(h.store->feedback()->message, "Deleted. Command-Z to undo.");
}

TEST(StudioPerform, AnUnavailableActionChangesNothing) {
  Acting h;
  h.store->setFeedback(StudioFeedback{uuidNumber(1), StudioFeedback::Kind::copied, "Copied"});
  h.run(h.store->perform(ID::copy));  // nothing selected
  EXPECT_TRUE(h.platform->calls.empty());
  EXPECT_EQ(h.store->feedback()->message, "Copied");
}

TEST(StudioPerform, PlatformOperationsAnnounceTwiceAndStayQuietOnCancellation) {
  Acting h;
  auto record = h.select();
  h.run(h.store->perform(ID::copy));
  auto first = *h.store->feedback();
  EXPECT_EQ(first.message, "Copied");
  EXPECT_EQ(first.kind, StudioFeedback::Kind::copied);
  int changes = 0;
  h.store->observation().addObserver([&](StudioField field, ObservationRegistrar::Event event) {
    if (field == StudioField::feedback && event == ObservationRegistrar::Event::didChange) ++changes;
  });
  h.run(h.store->perform(ID::copy));
  EXPECT_EQ(changes, 2) << "cleared, then shown again";
  EXPECT_NE(h.store->feedback()->id, first.id);
  ASSERT_EQ(h.platform->calls.size(), 2u);
  EXPECT_EQ(h.platform->calls[0].first, (PlatformOperation{PlatformOperation::Kind::copy, record.id}));
  EXPECT_EQ(h.platform->calls[0].second->id, record.id);

  h.run(h.store->perform(ID::exportCopy));
  EXPECT_EQ(h.store->feedback()->message, "Export complete");
  h.run(h.store->perform(ID::reveal));
  EXPECT_EQ(h.store->feedback()->message, "Revealed in Finder");
  h.run(h.store->perform(ID::zoomIn));
  EXPECT_EQ(h.platform->calls.back().first, (PlatformOperation{PlatformOperation::Kind::zoomIn, std::nullopt}));

  h.platform->error = std::make_exception_ptr(LumoraCore::CancellationError());
  h.store->setFeedback(std::nullopt);
  h.run(h.store->perform(ID::exportCopy));
  EXPECT_EQ(h.store->feedback(), std::nullopt);
  EXPECT_EQ(h.store->presentationItem(), std::nullopt);
  h.platform->error = std::make_exception_ptr(LumoraCore::Error("The clipboard is busy."));
  h.run(h.store->perform(ID::copy));
  ASSERT_TRUE(h.error());
  EXPECT_EQ(h.error()->title, "Action Failed");
  EXPECT_EQ(h.error()->message, "The clipboard is busy.");
}

TEST(StudioPerform, DetailsShowTheFailureWithItsSuggestion) {
  Acting h;
  h.run(h.store->perform(ID::details));
  EXPECT_EQ(h.store->presentationItem(), std::nullopt);
  h.store->setGeneration(StudioGenerationState::failed(
      StudioFailure(StudioFailure::Kind::generation, "Out of memory", "Close other apps", StudioFailure::Recovery::retry)));
  h.run(h.store->perform(ID::details));
  EXPECT_EQ(h.error()->title, "Picture Couldn’t Be Made");
  EXPECT_EQ(h.error()->message, "Out of memory\n\nClose other apps");
  h.store->setGeneration(StudioGenerationState::failed(h.validationFailure("Too wide")));
  h.run(h.store->perform(ID::details));
  EXPECT_EQ(h.error()->message, "Too wide");
}

TEST(StudioPerform, SetupPresentsTheSheetOrClearsOnlyASetupFailure) {
  Acting h;
  h.readiness->immediate = StudioReadiness::setupRequired({});
  h.run(h.store->perform(ID::setup));
  ASSERT_TRUE(h.store->presentationItem());
  EXPECT_TRUE(h.store->presentationItem()->as<PresentationItem::Setup>());

  h.readiness->immediate = StudioReadiness::ready({});
  auto retry = StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, StudioFailure::Recovery::retry);
  h.store->setGeneration(StudioGenerationState::failed(retry));
  h.run(h.store->perform(ID::setup));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::failed(retry));
  auto setup = StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, StudioFailure::Recovery::setup);
  h.store->setGeneration(StudioGenerationState::failed(setup));
  h.run(h.store->perform(ID::setup));
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
}

TEST(StudioPerform, GenerateRefusesWithTheFirstEntryProblem) {
  Acting h;
  h.store->setVisualBrief("a harbour");
  h.drain();
  h.store->setUpscaleRecoverySource(recordFor(uuidNumber(3)));
  h.store->setSeedEntryValid(false, uuidNumber(80));
  h.store->setSizeEntryFailure("Width must be a multiple of 16.", uuidNumber(81));
  h.store->generate();
  EXPECT_EQ(h.store->generation(),
            StudioGenerationState::failed(h.validationFailure("Enter a seed from 0 to 18446744073709551615.")));
  EXPECT_EQ(h.store->upscaleRecoverySource(), std::nullopt);
  h.store->setSeedEntryValid(true, uuidNumber(80));
  h.store->generate();
  EXPECT_EQ(h.store->generation(), StudioGenerationState::failed(h.validationFailure("Width must be a multiple of 16.")));
  // The mask check comes before everything else.
  h.store->setSeedEntryValid(false, uuidNumber(80));
  h.store->modifyDraft([](GenerationDraft& d) {
    d.imageEngine = LumoraDomain::ImageEngineKind::goodHigh;
    d.editMode = LumoraDomain::EditMode::inpaint;
    d.editSource = asset("SRC");
  });
  h.store->generate();
  EXPECT_EQ(h.store->generation(), StudioGenerationState::failed(h.validationFailure("Draw a mask over the area to change.")));
  EXPECT_EQ(h.store->capturedRequest(), std::nullopt);
}

TEST(StudioPerform, GenerateStaysSilentWhenNotReadyAndLeavesTheRecoverySource) {
  Acting h;
  h.store->setVisualBrief("a harbour");
  h.drain();
  auto source = recordFor(uuidNumber(3));
  h.store->setUpscaleRecoverySource(source);
  for (auto readiness : {StudioReadiness::probing(), StudioReadiness::unsupported("No GPU")}) {
    h.store->setReadiness(readiness);
    h.store->generate();
    EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
    EXPECT_EQ(h.store->upscaleRecoverySource(), source);
  }
  h.store->setReadiness(StudioReadiness::ready({}));
  h.store->cloudIsSelected = [] { return true; };
  h.store->generate();  // no cloud hand-off installed: nothing at all
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  int handedOff = 0;
  h.store->cloudGenerate = [&] { ++handedOff; };
  h.store->generate();
  EXPECT_EQ(handedOff, 1);
  h.store->cloudIsSelected = [] { return false; };
  h.store->generate();
  EXPECT_TRUE(h.store->generation().isActive());
  EXPECT_EQ(h.store->upscaleRecoverySource(), std::nullopt);
}

TEST(StudioPerform, DismissalsCompareIdentifiers) {
  Acting h;
  h.store->presentError(LumoraCore::Error("first"), "Video");
  auto first = h.store->presentationItem()->id();
  h.store->presentError(LumoraCore::Error("second"), "Video");
  h.store->dismissPresentation(first);
  ASSERT_TRUE(h.error());
  EXPECT_EQ(h.error()->message, "second");
  h.store->dismissPresentation(h.store->presentationItem()->id());
  EXPECT_EQ(h.store->presentationItem(), std::nullopt);

  auto record = h.select();
  h.store->setGeneration(StudioGenerationState::completed(record.id));
  h.store->setFeedback(StudioFeedback{uuidNumber(44), StudioFeedback::Kind::generated, "Generation complete"});
  h.store->dismissFeedback(uuidNumber(45));
  EXPECT_TRUE(h.store->feedback());
  h.run(h.store->dismissResult());
  EXPECT_EQ(h.store->selectedRenderID(), std::nullopt);
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_EQ(h.store->feedback(), std::nullopt);
}

TEST(StudioPerform, RandomizeAndPreviewChangeNothing) {
  Acting h;
  h.select();
  int changes = 0;
  h.store->observation().addObserver([&](StudioField, ObservationRegistrar::Event event) {
    if (event != ObservationRegistrar::Event::read) ++changes;
  });
  h.run(h.store->perform(ID::randomizeSeed));
  h.run(h.store->perform(ID::preview));
  EXPECT_EQ(changes, 0);
}

// ----- Result upscaling -----

TEST(StudioUpscale, RunsAsAJobAndPublishesTheUpscaledRecord) {
  Acting h;
  auto record = h.select();
  h.upscaling->gate = std::make_shared<Gate>();
  auto task = LumoraCore::spawn(h.main, h.store->perform(ID::upscale));
  h.drain();
  ASSERT_EQ(h.upscaling->jobs.size(), 1u);
  const auto job = h.upscaling->jobs[0];
  EXPECT_EQ(h.store->generation(), StudioGenerationState::running(job, GenerationProgress("Upscaling picture")));
  EXPECT_EQ(h.store->upscaleRecoverySource(), record);
  EXPECT_EQ(StudioActionCatalog::action(ID::upscale, *h.store).unavailableReason, "Another task is in progress.");
  h.upscaling->gate->open();
  h.drain();
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::completed(LumoraDomain::RenderRecordID{job.rawValue}));
  EXPECT_EQ(h.store->selectedRenderID(), LumoraDomain::RenderRecordID{job.rawValue});
  EXPECT_EQ(h.store->feedback()->message, "Upscale complete");
  EXPECT_EQ(h.store->upscaleRecoverySource(), std::nullopt);
  EXPECT_EQ(h.store->resultUpscaleJobID, std::nullopt);
  EXPECT_EQ(h.history->saved.size(), 1u);
}

TEST(StudioUpscale, AFailureKeepsTheSourceAndRetryUpscalesItAgain) {
  Acting h;
  auto record = h.select();
  h.upscaling->error = "Upscaled dimensions differ from the requested 2× output.";
  h.run(h.store->upscale(record));
  auto* failed = h.store->generation().as<StudioGenerationState::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure.message, "Upscaled dimensions differ from the requested 2× output.");
  EXPECT_EQ(failed->failure.recovery, StudioFailure::Recovery::retry);
  EXPECT_EQ(h.store->upscaleRecoverySource(), record);
  EXPECT_EQ(h.store->retryUnavailableReason(), std::nullopt);
  h.upscaling->error.reset();
  h.run(h.store->retryCurrentFailure());
  h.drain();
  EXPECT_EQ(h.upscaling->jobs.size(), 2u);
  EXPECT_TRUE(h.store->generation().as<StudioGenerationState::Completed>());
  EXPECT_EQ(h.store->upscaleRecoverySource(), std::nullopt);
}

TEST(StudioUpscale, CancellingEndsAcknowledgedWithTheSourceCleared) {
  Acting h;
  auto record = h.select();
  h.upscaling->gate = std::make_shared<Gate>();
  h.store->startResultUpscale(record);
  h.drain();
  h.run(h.store->cancelGeneration());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_EQ(h.store->feedback()->message, "Generation cancelled");
  EXPECT_EQ(h.store->upscaleRecoverySource(), std::nullopt);
  EXPECT_TRUE(h.store->cancelledJobIDs.empty());
  EXPECT_TRUE(h.history->saved.empty());
}

TEST(StudioUpscale, RetryNeverRunsForSetupOrTerminalFailuresAndGeneratesOtherwise) {
  Acting h;
  h.store->setVisualBrief("a harbour");
  h.drain();
  for (auto recovery : {StudioFailure::Recovery::setup, StudioFailure::Recovery::none}) {
    h.store->setGeneration(StudioGenerationState::failed(StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, recovery)));
    h.run(h.store->retryCurrentFailure());
    EXPECT_TRUE(h.store->generation().as<StudioGenerationState::Failed>());
  }
  h.store->setGeneration(StudioGenerationState::failed(
      StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, StudioFailure::Recovery::retry)));
  h.run(h.store->retryCurrentFailure());
  EXPECT_EQ(h.generation->jobs.size(), 1u);
}
