#include <gtest/gtest.h>

#include "LumoraPresentation/StudioAction.h"
#include "StudioFakes.h"

using namespace StudioTesting;
using ID = StudioAction::ID;

namespace {

struct Loaded : StudioHarness {
  Loaded() {
    load();
    store->isReadableFile = [this](const std::string& path) { return readable.contains(path); };
  }
  std::set<std::string> readable;
  StudioAction action(ID id) { return StudioActionCatalog::action(id, *store); }
  std::optional<std::string> reason(ID id) { return action(id).unavailableReason; }
  void setBrief(std::string text) { store->setVisualBrief(std::move(text)); drain(); }
  RenderRecord addSelected(bool withRequest = false) {
    auto record = recordFor(uuidNumber(900));
    if (withRequest) record.effectiveRequest = requests->makeRequest(GenerationDraft{}, {}, 1);
    store->setHistory({record});
    store->setSelectedRenderID(record.id);
    return record;
  }
};

}  // namespace

TEST(StudioActionCatalog, ListsTwentyTwoActionsInDeclarationOrderAvailableExactlyWithoutAReason) {
  Loaded h;
  auto all = StudioActionCatalog::actions(*h.store);
  ASSERT_EQ(all.size(), 22u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, StudioAction::allIDs()[i]);
    EXPECT_EQ(all[i].isAvailable, !all[i].unavailableReason.has_value());
    EXPECT_EQ(all[i].confirmation.required() != nullptr, all[i].id == ID::deleteRecord);
  }
  EXPECT_EQ(Platform::Json::rawValue(ID::exportCopy), "export");
  EXPECT_EQ(Platform::Json::rawValue(ID::deleteRecord), "delete");
}

TEST(StudioActionCatalog, FixedAttributes) {
  Loaded h;
  using M = StudioAction::Shortcut::Modifier;
  auto setup = h.action(ID::setup);
  EXPECT_EQ(setup.title, "Get Lumora Ready\u2026");
  EXPECT_EQ(h.action(ID::exportCopy).title, "Save Copy\u2026");
  EXPECT_EQ(h.action(ID::actualSize).shortcut, (StudioAction::Shortcut{"0", {M::option, M::command}}));
  EXPECT_EQ(h.action(ID::cancel).shortcut, (StudioAction::Shortcut{"escape", {}}));
  EXPECT_EQ(h.action(ID::quickLook).shortcut, (StudioAction::Shortcut{"space", {}}));
  EXPECT_EQ(h.action(ID::generate).shortcut, (StudioAction::Shortcut{"return", {M::command}}));
  EXPECT_EQ(h.action(ID::generate).role, StudioAction::Role::prominent);
  EXPECT_EQ(h.action(ID::deleteRecord).role, StudioAction::Role::destructive);
  EXPECT_EQ(h.action(ID::deleteRecord).feedback, StudioFeedback::Kind::deleted);
  EXPECT_EQ(h.action(ID::upscale).symbol, "arrow.up.left.and.arrow.down.right");
  EXPECT_EQ(h.action(ID::generate).feedback, std::nullopt);
  // Delete carries its confirmation also while unavailable.
  auto del = h.action(ID::deleteRecord);
  EXPECT_FALSE(del.isAvailable);
  ASSERT_TRUE(del.confirmation.required());
  EXPECT_EQ(del.confirmation.required()->title, "Delete Picture?");
  EXPECT_EQ(del.confirmation.required()->message,
            "The history entry is removed; its file moves to Trash when available.");
}

TEST(StudioActionCatalog, AnInactiveImageStudioDisablesEverything) {
  Loaded h;
  h.store->setImageStudioActive(false, std::nullopt);
  for (const auto& action : StudioActionCatalog::actions(*h.store)) {
    EXPECT_EQ(action.unavailableReason, "Switch to Image studio") << Platform::Json::rawValue(action.id);
  }
  h.store->setImageStudioActive(false, "Video is busy");
  for (const auto& action : StudioActionCatalog::actions(*h.store)) EXPECT_EQ(action.unavailableReason, "Video is busy");
}

TEST(StudioActionCatalog, LocalGenerateReasonsInOrder) {
  Loaded h;
  EXPECT_EQ(h.reason(ID::generate), "Describe your picture first");
  EXPECT_EQ(h.reason(ID::refineBrief), "Describe your picture first");
  h.setBrief("  \n ");
  EXPECT_EQ(h.reason(ID::generate), "Describe your picture first");
  h.setBrief("a lighthouse");
  EXPECT_EQ(h.reason(ID::generate), std::nullopt);

  // Seed first, then the size failure that sorts first.
  h.store->setSizeEntryFailure("b: too wide", uuidNumber(71));
  h.store->setSizeEntryFailure("a: too tall", uuidNumber(72));
  EXPECT_EQ(h.reason(ID::generate), "a: too tall");
  h.store->setSeedEntryValid(false, uuidNumber(70));
  EXPECT_EQ(h.reason(ID::generate), "Enter a seed from 0 to 18446744073709551615");
  h.store->setSeedEntryValid(true, uuidNumber(70));
  h.store->setSizeEntryFailure(std::nullopt, uuidNumber(71));
  h.store->setSizeEntryFailure(std::nullopt, uuidNumber(72));

  h.store->setAssistant(AssistantState{AssistantState::Refining{}});
  EXPECT_EQ(h.reason(ID::generate), "Description enhancement is still finishing");
  EXPECT_EQ(h.reason(ID::refineBrief), "Another task is in progress");
  h.store->setAssistant(AssistantState{});

  // Full-picture edit without a picture and without ready models: the picture is named.
  h.store->modifyDraft([](GenerationDraft& d) { d.editMode = LumoraDomain::EditMode::fullPicture; });
  h.store->setReadiness(StudioReadiness::setupRequired({}));
  EXPECT_EQ(h.reason(ID::generate), "Choose a picture to edit.");
  h.store->modifyDraft([](GenerationDraft& d) { d.editMode = LumoraDomain::EditMode::none; });
  EXPECT_EQ(h.reason(ID::generate), "Model setup is required");
  h.store->setReadiness(StudioReadiness::ready({}));

  // A mask issue outranks an active generation.
  h.store->modifyDraft([](GenerationDraft& d) {
    d.imageEngine = LumoraDomain::ImageEngineKind::goodHigh;
    d.editMode = LumoraDomain::EditMode::inpaint;
  });
  h.store->setGeneration(StudioGenerationState::preparing(StudioJobID{uuidNumber(5)}));
  EXPECT_EQ(h.reason(ID::generate), "Choose a picture to edit.");
  h.store->modifyDraft([](GenerationDraft& d) { d.editMode = LumoraDomain::EditMode::none; });
  EXPECT_EQ(h.reason(ID::generate), "Generation is already in progress");
  EXPECT_EQ(h.reason(ID::cancel), std::nullopt);
}

TEST(StudioActionCatalog, CloudGenerateChecksOnlyBusyAndTheCloudReason) {
  Loaded h;
  h.store->cloudIsSelected = [] { return true; };
  h.store->setSeedEntryValid(false, uuidNumber(70));
  EXPECT_EQ(h.reason(ID::generate), std::nullopt) << "empty prompt and bad seed do not block the cloud";
  std::optional<std::string> cloudReason = "Sign in to use the cloud";
  h.store->cloudUnavailableReason = [&] { return cloudReason; };
  EXPECT_EQ(h.reason(ID::generate), "Sign in to use the cloud");
  h.store->setGeneration(StudioGenerationState::preparing(StudioJobID{uuidNumber(5)}));
  EXPECT_EQ(h.reason(ID::generate), "Generation is already in progress");
}

TEST(StudioActionCatalog, SelectionAndPictureFileRules) {
  Loaded h;
  for (ID id : {ID::preview, ID::useAsDraft, ID::copy, ID::exportCopy, ID::reveal, ID::quickLook, ID::deleteRecord}) {
    EXPECT_EQ(h.reason(id), "Select an image first");
  }
  auto record = h.addSelected();
  const std::string gone = "The saved picture is unavailable at " + record.outputAsset.rawValue;
  for (ID id : {ID::copy, ID::exportCopy, ID::reveal, ID::quickLook}) EXPECT_EQ(h.reason(id), gone);
  EXPECT_EQ(h.reason(ID::preview), std::nullopt);
  EXPECT_EQ(h.reason(ID::deleteRecord), std::nullopt);
  EXPECT_EQ(h.reason(ID::useAsDraft), "This picture has no stored settings");
  h.readable.insert(record.outputAsset.rawValue);
  for (ID id : {ID::copy, ID::exportCopy, ID::reveal, ID::quickLook}) EXPECT_EQ(h.reason(id), std::nullopt);
  h.addSelected(true);
  EXPECT_EQ(h.reason(ID::useAsDraft), std::nullopt);
}

TEST(StudioActionCatalog, UndoAndDetailsRules) {
  Loaded h;
  EXPECT_EQ(h.reason(ID::undoRefinement), "No refinement to revert");
  EXPECT_EQ(h.reason(ID::undoDeletion), "No deleted images to restore");
  EXPECT_EQ(h.reason(ID::details), "No error details are available");
  h.store->setDraftUndoIsPictureChange(true);
  EXPECT_EQ(h.action(ID::undoDraft).title, "Undo Use of Settings");
  EXPECT_EQ(h.reason(ID::undoDraft), "No draft change to undo");
  h.store->setDraftUndo(GenerationDraft{});
  EXPECT_EQ(h.action(ID::undoDraft).title, "Undo Picture Change");
  EXPECT_EQ(h.reason(ID::undoDraft), std::nullopt);
  h.store->refinementUndo = RefinementUndo{"a", "b", {}};
  EXPECT_EQ(h.reason(ID::undoRefinement), std::nullopt);
  h.store->setGeneration(StudioGenerationState::failed(
      StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, StudioFailure::Recovery::retry)));
  EXPECT_EQ(h.reason(ID::details), std::nullopt);
}

TEST(StudioActionCatalog, UpscaleReasonsInOrder) {
  Loaded h;
  EXPECT_EQ(h.reason(ID::upscale), "Select a picture first.");
  auto record = h.addSelected();
  EXPECT_EQ(h.reason(ID::upscale), "The saved picture is unavailable at " + record.outputAsset.rawValue);
  h.readable.insert(record.outputAsset.rawValue);
  EXPECT_EQ(h.reason(ID::upscale), std::nullopt);
  h.upscaling->reason = "Install the Standard model pack to upscale.";
  EXPECT_EQ(h.reason(ID::upscale), "Install the Standard model pack to upscale.");
  h.upscaling->reasonError = "The upscaler folder is unreadable.";
  EXPECT_EQ(h.reason(ID::upscale), "Upscaler setup failed: The upscaler folder is unreadable.");
  auto generated2x = record;
  generated2x.effectiveRequest = GenerationRequest(GenerationRequest::Fields{});
  auto fields = generated2x.effectiveRequest->fields();
  fields.upscaling = LumoraDomain::OutputUpscaling::realESRGAN4x;
  generated2x.effectiveRequest = GenerationRequest(fields);
  h.store->setHistory({generated2x});
  EXPECT_EQ(h.reason(ID::upscale), "This picture is already upscaled.");
  auto upscaled = record;
  upscaled.derivation = LumoraDomain::ImageDerivation{};
  h.store->setHistory({upscaled});
  EXPECT_EQ(h.reason(ID::upscale), "This picture is already upscaled.");
  h.store->setAssistant(AssistantState{AssistantState::Refining{}});
  EXPECT_EQ(h.reason(ID::upscale), "Another task is in progress.");
  h.store->setImageStudioActive(false, std::nullopt);
  h.store->setSelectedRenderID(std::nullopt);
  EXPECT_EQ(h.store->upscaleUnavailableReason(std::nullopt), "Switch to Image studio.");
}

TEST(StudioActionCatalog, BuildingActionsChangesNothing) {
  Loaded h;
  int changes = 0;
  h.store->observation().addObserver([&](StudioField, ObservationRegistrar::Event event) {
    if (event != ObservationRegistrar::Event::read) ++changes;
  });
  (void)StudioActionCatalog::actions(*h.store);
  EXPECT_EQ(changes, 0);
}
