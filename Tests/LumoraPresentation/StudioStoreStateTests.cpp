#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

// Counts will-change/did-change brackets per field.
struct ChangeCounter {
  std::map<StudioField, std::pair<int, int>> brackets;
  std::size_t token;
  std::shared_ptr<StudioStore> store;
  explicit ChangeCounter(std::shared_ptr<StudioStore> s) : store(std::move(s)) {
    token = store->observation().addObserver([this](StudioField field, ObservationRegistrar::Event event) {
      if (event == ObservationRegistrar::Event::willChange) ++brackets[field].first;
      if (event == ObservationRegistrar::Event::didChange) ++brackets[field].second;
    });
  }
  ~ChangeCounter() { store->observation().removeObserver(token); }
  std::pair<int, int> of(StudioField field) { return brackets[field]; }
};

}  // namespace

TEST(StudioStoreState, ANewStoreStartsLoadingWithTheStoredExpansionSetting) {
  StudioHarness plain;
  const auto& s = *plain.store;
  EXPECT_TRUE(s.storageState().isLoading());
  EXPECT_FALSE(s.storageIsLoaded());
  EXPECT_EQ(s.storageFailure(), std::nullopt);
  EXPECT_TRUE(s.seedEntryIsValid());
  EXPECT_EQ(s.readiness(), StudioReadiness::probing());
  EXPECT_EQ(s.generation(), StudioGenerationState::idle());
  EXPECT_TRUE(s.maskEditorVisible());
  EXPECT_EQ(s.maskBrushWidth(), 0.08);
  EXPECT_TRUE(s.expansionEnabled());
  EXPECT_EQ(s.dockState(), StudioDockState{StudioDockState::Probing{}});

  auto settings = std::make_shared<InMemoryUserSettings>();
  settings->setBool(StudioStore::expansionSettingKey, false);
  StudioHarness h;
  auto store = StudioStore::make(GenerationDraft{}, h.services, h.main, settings);
  EXPECT_FALSE(store->expansionEnabled());
}

TEST(StudioStoreState, ImageWorkReasonFollowsStoragePauseAndHook) {
  StudioHarness h;
  h.store->setModelWorkAvailability([] { return std::optional<std::string>("Models are being replaced"); });
  EXPECT_EQ(h.store->imageWorkUnavailableReason(), "Loading studio");
  EXPECT_EQ(h.store->imageOwnershipUnavailableReason(), "Models are being replaced") << "whatever the storage state";
  h.store->setStorageState(StudioStorageState::failed("Draft file is damaged"));
  EXPECT_EQ(h.store->imageWorkUnavailableReason(), "Draft file is damaged");
  h.store->setStorageState(StudioStorageState::loaded());
  h.store->pauseImageWork("Installing the Standard pack");
  EXPECT_EQ(h.store->imageWorkUnavailableReason(), "Installing the Standard pack");
  h.store->pauseImageWork(std::nullopt);
  EXPECT_EQ(h.store->imageWorkUnavailableReason(), "Models are being replaced");
  h.store->setModelWorkAvailability([] { return std::optional<std::string>(); });
  EXPECT_EQ(h.store->imageWorkUnavailableReason(), std::nullopt);
}

TEST(StudioStoreState, AssignmentsReportOnlyChangesExceptTheAlwaysFields) {
  StudioHarness h;
  ChangeCounter counter(h.store);
  h.store->setMaskBrushWidth(0.08);
  EXPECT_EQ(counter.of(StudioField::maskBrushWidth), std::make_pair(0, 0));
  h.store->setMaskBrushWidth(0.2);
  EXPECT_EQ(counter.of(StudioField::maskBrushWidth), std::make_pair(1, 1));
  h.store->setDraft(h.store->draft());
  EXPECT_EQ(counter.of(StudioField::draft), std::make_pair(0, 0));
  h.store->modifyDraft([](GenerationDraft&) {});
  EXPECT_EQ(counter.of(StudioField::draft), std::make_pair(1, 1)) << "in-place modification always reports";

  h.store->setStorageState(StudioStorageState::loading());
  EXPECT_EQ(counter.of(StudioField::storageState), std::make_pair(1, 1));
  h.store->setDeletionUndo({});
  EXPECT_EQ(counter.of(StudioField::deletionUndo), std::make_pair(1, 1));
  h.store->setSizeEntryFailure("Too wide", uuidNumber(1));
  h.store->setSizeEntryFailure("Too wide", uuidNumber(1));
  EXPECT_EQ(counter.of(StudioField::sizeEntryFailures), std::make_pair(2, 2));
}

TEST(StudioStoreState, SizeFailureIsTheFirstInTextOrder) {
  StudioHarness h;
  const auto width = uuidNumber(1), height = uuidNumber(2);
  h.store->setSizeEntryFailure("Width must be a multiple of 16", width);
  h.store->setSizeEntryFailure("Height is too large", height);
  EXPECT_EQ(h.store->sizeEntryFailure(), "Height is too large");
  h.store->setSizeEntryFailure(std::nullopt, height);
  EXPECT_EQ(h.store->sizeEntryFailure(), "Width must be a multiple of 16");
  h.store->setSizeEntryFailure(std::nullopt, width);
  EXPECT_EQ(h.store->sizeEntryFailure(), std::nullopt);
  EXPECT_TRUE(h.store->sizeEntryFailures().empty());
}

TEST(StudioStoreState, SelectedRecordIsTheFirstMatchOrNone) {
  StudioHarness h;
  auto first = recordFor(uuidNumber(5), "first");
  auto second = recordFor(uuidNumber(5), "second");
  h.store->setHistory({recordFor(uuidNumber(4)), first, second});
  h.store->setSelectedRenderID(first.id);
  EXPECT_EQ(h.store->selectedRecord(), first);
  h.store->setSelectedRenderID(LumoraDomain::RenderRecordID{uuidNumber(99)});
  EXPECT_EQ(h.store->selectedRecord(), std::nullopt);
}

TEST(StudioStoreState, TogglingExpansionSavesAndResetsOnlyOnChange) {
  StudioHarness h;
  h.load();
  h.store->expansionPrefetchTask = LumoraCore::spawn(h.main, []() -> Async<void> { co_return; }());
  auto prefetch = h.store->expansionPrefetchTask;
  h.store->setExpansionStage(ExpansionStage{ExpansionStage::Skipped{"too short"}});

  h.store->setExpandBeforeGenerating(true);  // already on
  EXPECT_EQ(h.settings->writeCount(), 0);
  EXPECT_FALSE(prefetch.isCancelled());
  EXPECT_TRUE(h.store->expansionStage());

  h.store->setExpandBeforeGenerating(false);
  EXPECT_EQ(h.settings->boolValue(StudioStore::expansionSettingKey), false);
  EXPECT_TRUE(prefetch.isCancelled());
  EXPECT_FALSE(h.store->expansionPrefetchTask);
  EXPECT_FALSE(h.store->expansionStage());
  EXPECT_TRUE(h.store->conditioningPreparationTask) << "conditioning preparation restarts";
  h.drain();
  EXPECT_EQ(h.generation->prepareCalls, 1);
}

TEST(StudioStoreState, ReplacedSnapshotsAndRequestsReleaseTheirPictures) {
  StudioHarness h;
  GenerationDraft withPicture;
  withPicture.editSource = asset("SOURCE");
  // Draft undo: every replacement of a snapshot queues its pictures, also an equal one.
  h.store->setDraftUndo(withPicture);
  EXPECT_TRUE(h.store->discardedUndoAssets.empty());
  h.store->setDraftUndo(withPicture);
  EXPECT_EQ(h.store->discardedUndoAssets.size(), 1u);
  h.store->setDraftUndo(std::nullopt);
  EXPECT_EQ(h.store->discardedUndoAssets.size(), 2u);

  // Deletion undo: only entries whose record carries a request.
  h.store->discardedUndoAssets.clear();
  auto withRequest = recordFor(uuidNumber(1));
  GenerationRequest::Fields fields;
  fields.styleReferences = {asset("STYLE")};
  withRequest.effectiveRequest = GenerationRequest(fields);
  h.store->setDeletionUndo({HistoryDeletion{withRequest, HistoryDeletion::MetadataOnly{}},
                            HistoryDeletion{recordFor(uuidNumber(2)), HistoryDeletion::MetadataOnly{}}});
  h.store->setDeletionUndo({});
  ASSERT_EQ(h.store->discardedUndoAssets.size(), 1u);
  EXPECT_EQ(h.store->discardedUndoAssets.front().id.rawValue, "STYLE");

  // Captured request: the replaced request's pictures are deleted unless something still uses
  // them (the draft, or the new request itself when the same request is assigned again).
  GenerationRequest::Fields captured;
  captured.referenceAsset = asset("KEPT");
  captured.inpaintMaskAsset = asset("MASK");
  h.store->modifyDraft([](GenerationDraft& d) { d.editSource = asset("KEPT"); });
  h.store->setCapturedRequest(GenerationRequest(captured));
  h.store->setCapturedRequest(GenerationRequest(captured));
  EXPECT_TRUE(h.editAssets->removed.empty());
  GenerationRequest::Fields next;
  next.styleReferences = {asset("STUCK")};
  h.store->setCapturedRequest(GenerationRequest(next));
  EXPECT_EQ(h.editAssets->removed, std::vector<std::string>{"MASK"});

  h.editAssets->removalErrors["STUCK"] = "Stored picture is not a file: /x/STUCK.png";
  h.store->setCapturedRequest(std::nullopt);
  ASSERT_TRUE(h.store->presentationItem());
  auto error = h.store->presentationItem()->as<PresentationItem::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title, "Picture Cleanup Failed");
  EXPECT_EQ(error->message, "STUCK.png: Stored picture is not a file: /x/STUCK.png");
}

TEST(StudioStoreState, PictureChangeUndoNeedsTheFlagAndASnapshot) {
  StudioHarness h;
  h.store->setDraftUndo(GenerationDraft{});
  EXPECT_TRUE(h.store->canUndoDraft());
  EXPECT_FALSE(h.store->canUndoPictureChange());
  h.store->setDraftUndoIsPictureChange(true);
  EXPECT_TRUE(h.store->canUndoPictureChange());
  h.store->setDraftUndo(std::nullopt);
  EXPECT_FALSE(h.store->canUndoPictureChange());
}

TEST(StudioStoreState, DestroyingTheStoreCancelsItsTasksWithoutWaiting) {
  StudioHarness h;
  Gate neverA, neverB;
  auto waitForever = [](Gate* gate) -> Async<void> { co_await gate->wait(); };
  h.store->assistantTask = LumoraCore::spawn(h.main, waitForever(&neverA));
  h.store->conditioningPreparationTask = LumoraCore::spawn(h.main, waitForever(&neverB));
  auto assistant = h.store->assistantTask;
  auto preparation = h.store->conditioningPreparationTask;
  h.drain();
  h.store.reset();
  EXPECT_TRUE(assistant.isCancelled());
  EXPECT_TRUE(preparation.isCancelled());
  h.drain();
  EXPECT_TRUE(assistant.isDone());
  EXPECT_TRUE(preparation.isDone());
}
