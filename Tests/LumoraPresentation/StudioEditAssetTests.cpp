#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;
using LumoraDomain::EditMode;
using LumoraDomain::ImageEngineKind;

namespace {

// Good/High takes 10 pictures and a mask; Classic takes 8 and no mask.
struct Editing : StudioHarness {
  Editing() {
    load();
    uuids->next = 500;
  }
  void engine(ImageEngineKind kind, EditMode mode = EditMode::none, std::size_t references = 0) {
    store->modifyDraft([&](GenerationDraft& d) {
      d.imageEngine = kind;
      d.editMode = mode;
      d.styleReferences.clear();
      for (std::size_t i = 0; i < references; ++i) d.styleReferences.push_back(asset("R" + std::to_string(i)));
    });
  }
  std::vector<std::filesystem::path> files(std::size_t n) {
    std::vector<std::filesystem::path> list;
    for (std::size_t i = 1; i <= n; ++i) list.push_back("/in/f" + std::to_string(i) + ".png");
    return list;
  }
  std::string shownError() {
    auto* error = store->presentationItem() ? store->presentationItem()->as<PresentationItem::Error>() : nullptr;
    return error ? error->title + "|" + error->message : "";
  }
};

}  // namespace

TEST(StudioEditAssets, RemainingCapacityCountsSlotsByEditMode) {
  Editing h;
  struct Case {
    ImageEngineKind engine;
    EditMode mode;
    std::size_t references;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{ImageEngineKind::goodHigh, EditMode::inpaint, 1, 7},
                                         {ImageEngineKind::goodHigh, EditMode::fullPicture, 0, 9},
                                         {ImageEngineKind::castoraVude, EditMode::none, 0, 8},
                                         {ImageEngineKind::castoraVude, EditMode::inpaint, 9, 0}}) {
    h.engine(c.engine, c.mode, c.references);
    EXPECT_EQ(h.store->remainingPictureCapacity(), c.expected);
  }
  h.store->cloudIsSelected = [] { return true; };
  EXPECT_EQ(h.store->remainingPictureCapacity(), 0) << "unknown cloud capabilities leave no room";
  h.store->cloudPictureCapabilities = [] {
    return std::optional(LumoraDomain::ImagePictureCapabilities{4, {}, false});
  };
  h.engine(ImageEngineKind::goodHigh, EditMode::inpaint, 1);
  EXPECT_EQ(h.store->remainingPictureCapacity(), 1);
}

TEST(StudioEditAssets, ImportsOnlyUpToTheLimitAndSaysHowManyWereAdded) {
  Editing h;
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 6);  // room for 2
  h.run(h.store->importPictures(h.files(5)));
  EXPECT_EQ(h.editAssets->imported.size(), 2u);
  EXPECT_EQ(h.store->draft().styleReferences.size(), 8u);
  ASSERT_TRUE(h.store->feedback());
  EXPECT_EQ(h.store->feedback()->message, "Picture limit is 8. Added 2 of 5.");
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::assistant);
  EXPECT_TRUE(h.store->canUndoPictureChange());
  // No room: nothing happens, nothing is said.
  h.store->setFeedback(std::nullopt);
  h.run(h.store->importPictures(h.files(1)));
  EXPECT_EQ(h.editAssets->imported.size(), 2u);
  EXPECT_EQ(h.store->feedback(), std::nullopt);
}

TEST(StudioEditAssets, OneFailedFileIsReportedAndTheOthersAreStillAdded) {
  Editing h;
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 6);
  h.editAssets->importErrors["f2.png"] = "The file is not a picture.";
  h.run(h.store->importPictures(h.files(5)));
  EXPECT_EQ(h.shownError(), "Couldn’t Import Picture|f2.png: The file is not a picture.");
  EXPECT_EQ(h.store->feedback()->message, "Picture limit is 8. Added 1 of 5.");
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 0);
  h.editAssets->importErrors["f1.png"] = "Unreadable.";
  h.run(h.store->importPictures(h.files(2)));
  EXPECT_EQ(h.shownError(), "Couldn’t Import Pictures|f1.png: Unreadable.\nf2.png: The file is not a picture.");
  EXPECT_TRUE(h.store->draft().styleReferences.empty());
}

TEST(StudioEditAssets, ExactlyAsManyFilesAsRoomShowsNoNotice) {
  Editing h;
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 6);
  h.run(h.store->importPictures(h.files(2)));
  EXPECT_EQ(h.store->feedback(), std::nullopt);
}

TEST(StudioEditAssets, TwoOverlappingIntakesNeverShareTheLastFreeSlots) {
  Editing h;
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 6);  // room for 2
  h.preferences->saveGate = std::make_shared<Gate>();
  auto first = LumoraCore::spawn(h.main, h.store->importPictures(h.files(2)));
  auto second = LumoraCore::spawn(h.main, h.store->importPictures(h.files(2)));
  h.drain();
  EXPECT_EQ(h.editAssets->imported.size(), 2u) << "the second waits for the first to be saved";
  h.preferences->saveGate->open();
  h.drain();
  h.preferences->saveGate->open();
  h.drain();
  EXPECT_EQ(h.editAssets->imported.size(), 2u);
  EXPECT_EQ(h.store->draft().styleReferences.size(), 8u);
  EXPECT_EQ(h.store->remainingPictureCapacity(), 0);
}

TEST(StudioEditAssets, ImportingAnEditPictureKeepsTheOldFilesWhileTheSnapshotNeedsThem) {
  Editing h;
  h.store->modifyDraft([](GenerationDraft& d) {
    d.editSource = asset("OLDSRC");
    d.inpaintMaskAsset = asset("OLDMASK");
    d.maskDrawing = LumoraDomain::ImageMaskDrawing{};
  });
  h.run(h.store->importPicture("/in/new.png"));
  ASSERT_TRUE(h.store->draft().editSource);
  EXPECT_EQ(h.store->draft().editSource->originalFilename, "new.png");
  EXPECT_FALSE(h.store->draft().inpaintMaskAsset);
  EXPECT_FALSE(h.store->draft().maskDrawing);
  EXPECT_TRUE(h.editAssets->removed.empty());
  // The next picture change replaces the snapshot: the old files go.
  h.run(h.store->removeEditPicture());
  EXPECT_EQ(h.editAssets->removed, (std::vector<std::string>{"OLDSRC", "OLDMASK"}));
}

TEST(StudioEditAssets, AFailedSaveDeletesTheNewFileAndExtendsTheAlertOnlyWhenThatFails) {
  Editing h;
  h.preferences->saveError = "disk full";
  h.run(h.store->importPicture("/in/new.png"));
  EXPECT_EQ(h.shownError(), "Couldn’t Save Draft|disk full");
  ASSERT_EQ(h.editAssets->removed.size(), 1u);
  EXPECT_FALSE(h.store->draft().editSource);

  const std::string next = uuidNumber(h.uuids->next).uuidString();
  h.editAssets->removalErrors[next] = "Stored picture is not a file: /x";
  h.run(h.store->importPicture("/in/other.png"));
  EXPECT_EQ(h.shownError(), "Couldn’t Save Draft|disk full\nPicture cleanup failed:\n" + next +
                                ".png: Stored picture is not a file: /x");
}

TEST(StudioEditAssets, ReplacingAndRemovingReferences) {
  Editing h;
  h.engine(ImageEngineKind::castoraVude, EditMode::none, 3);
  const auto old = asset("R1");
  h.run(h.store->replaceReference(old, "/in/swap.png"));
  ASSERT_EQ(h.store->draft().styleReferences.size(), 3u);
  EXPECT_EQ(h.store->draft().styleReferences[1].originalFilename, "swap.png");
  EXPECT_EQ(h.store->draft().styleReferences[0], asset("R0"));
  EXPECT_TRUE(h.editAssets->removed.empty()) << "the snapshot still holds R1";

  h.run(h.store->replaceReference(old, "/in/again.png"));
  EXPECT_EQ(h.shownError(), "Couldn’t Replace Picture|This reference is no longer attached.");
  EXPECT_EQ(h.editAssets->imported.size(), 1u) << "nothing imported";

  h.run(h.store->removeReference(asset("R2")));
  EXPECT_EQ(h.store->draft().styleReferences.size(), 2u);
  EXPECT_EQ(h.editAssets->removed, (std::vector<std::string>{"R1"})) << "the replaced snapshot's picture";
}

TEST(StudioEditAssets, NoServiceMeansNoImport) {
  StudioHarness h;
  auto services = std::make_shared<StudioServices>(
      h.generation, h.readiness, h.preferences, h.history, std::make_shared<FakeAssistant>(),
      std::make_shared<FakePlatform>(), std::make_shared<FakeClock>(), h.uuids, std::make_shared<FakeSeeds>(),
      h.requests, nullptr, nullptr, 541, std::nullopt);
  auto store = StudioStore::make(GenerationDraft{}, services, h.main, h.settings);
  h.run(store->loadStorageIfNeeded());
  h.run(store->importPicture("/in/a.png"));
  ASSERT_TRUE(store->presentationItem());
  EXPECT_EQ(store->presentationItem()->as<PresentationItem::Error>()->message,
            "Picture import is unavailable in this build.");
  store->setPresentationItem(std::nullopt);
  h.run(store->replaceReference(asset("x"), "/in/a.png"));
  EXPECT_EQ(store->presentationItem()->as<PresentationItem::Error>()->message, "This reference is no longer attached.");
}

TEST(StudioEditAssets, EditModeIsQueuedWhileItSaves) {
  Editing h;
  h.store->setMaskEditorVisible(false);
  h.preferences->saveGate = std::make_shared<Gate>();
  h.store->setDraftUndo(GenerationDraft{});  // a whole-draft snapshot is dropped
  h.store->setEditMode(EditMode::inpaint);
  EXPECT_TRUE(h.store->maskEditorVisible()) << "opened before anything is saved";
  EXPECT_EQ(h.store->queuedEditMode(), EditMode::inpaint);
  EXPECT_FALSE(h.store->canUndoDraft());
  h.store->setMaskEditorVisible(false);
  h.store->setEditMode(EditMode::inpaint);
  EXPECT_FALSE(h.store->maskEditorVisible()) << "the same mode again changes nothing";
  h.drain();
  EXPECT_EQ(h.store->draft().editMode, EditMode::none);
  h.preferences->saveGate->open();
  h.drain();
  EXPECT_EQ(h.store->draft().editMode, EditMode::inpaint);
  EXPECT_EQ(h.store->queuedEditMode(), std::nullopt);
}

TEST(StudioEditAssets, ReferenceStrengthIsClampedAndSaved) {
  Editing h;
  const std::size_t saves = h.preferences->saves.size();
  h.store->setReferenceStrength(0.02);
  EXPECT_EQ(h.store->draft().referenceStrength, 0.1);
  h.drain();
  EXPECT_EQ(h.preferences->saves.size(), saves + 1);
  h.store->setReferenceStrength(1.2);
  EXPECT_EQ(h.store->draft().referenceStrength, 0.95);
  h.store->setReferenceStrength(std::nan(""));
  EXPECT_EQ(h.store->draft().referenceStrength, 0.1);
  h.drain();
  const std::size_t after = h.preferences->saves.size();
  h.store->setReferenceStrength(0.1);
  h.drain();
  EXPECT_EQ(h.preferences->saves.size(), after) << "an equal value starts no save";
}

TEST(StudioEditAssets, PickerFailuresExceptCancellation) {
  Editing h;
  h.store->presentImportFailure(LumoraCore::CancellationError());
  EXPECT_EQ(h.store->presentationItem(), std::nullopt);
  h.store->presentImportFailure(LumoraCore::Error("The folder is not readable."));
  EXPECT_EQ(h.shownError(), "Couldn’t Import Picture|The folder is not readable.");
}

TEST(StudioPictureCleanup, MatchesByIdOrFileNameAndTriesEachFileNameOnce) {
  Editing h;
  auto cloud = recordFor(uuidNumber(800));
  LumoraDomain::CloudGenerationRecord cloudRecord;
  auto usedByCloud = asset("OTHERID");
  usedByCloud.filename = "CLOUD.png";
  cloudRecord.localReferences = std::vector{usedByCloud};
  cloud.cloud = cloudRecord;
  h.store->setHistory({cloud});
  auto a = asset("CLOUD");  // same file name as the cloud job's local reference
  auto twin1 = asset("T1");
  auto twin2 = asset("T2");
  twin2.filename = twin1.filename;
  h.store->cleanUpReplacedPictures({a, twin1, twin2});
  EXPECT_EQ(h.editAssets->removed, (std::vector<std::string>{"T1"}));
}
