#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

TEST(StudioStorage, LoadPublishesDraftHistoryAndFirstSelectionThenProbes) {
  StudioHarness h;
  GenerationDraft stored;
  stored.visualBrief = "stored brief";
  h.preferences->stored = stored;
  h.history->records = {recordFor(uuidNumber(3)), recordFor(uuidNumber(2)), recordFor(uuidNumber(1))};
  h.store->setSelectedRenderID(LumoraDomain::RenderRecordID{uuidNumber(2)});
  h.load();
  EXPECT_TRUE(h.store->storageIsLoaded());
  EXPECT_EQ(h.store->draft().visualBrief, "stored brief");
  EXPECT_EQ(h.store->history().size(), 3u);
  EXPECT_EQ(h.store->selectedRenderID(), LumoraDomain::RenderRecordID{uuidNumber(3)});
  EXPECT_EQ(h.readiness->asked.size(), 1u);
  EXPECT_EQ(h.store->readiness(), StudioReadiness::ready(LumoraDomain::ModelReadinessReport{}));
  EXPECT_FALSE(h.store->storageLoadStarted);

  h.load();  // loaded: nothing more
  EXPECT_EQ(h.preferences->loadCalls, 1);
}

TEST(StudioStorage, EmptyStorageKeepsTheDefaultDraft) {
  GenerationDraft initial;
  initial.visualBrief = "typed before launch";
  StudioHarness h(initial);
  h.load();
  EXPECT_EQ(h.store->draft(), initial);
  EXPECT_TRUE(h.store->history().empty());
  EXPECT_EQ(h.store->selectedRenderID(), std::nullopt);
}

TEST(StudioStorage, AFailedLoadPublishesNothingAndCanBeRetried) {
  struct Case {
    const char* name;
    bool draftFails;
  };
  for (const Case c : {Case{"draft read fails", true}, Case{"history read fails", false}}) {
    StudioHarness h;
    GenerationDraft stored;
    stored.visualBrief = "never shown";
    h.preferences->stored = stored;
    h.history->records = {recordFor(uuidNumber(1))};
    if (c.draftFails) {
      h.preferences->loadError = "The draft file is damaged.";
    } else {
      h.history->loadError = "The draft file is damaged.";
    }
    h.load();
    EXPECT_EQ(h.store->storageFailure(), "The draft file is damaged.") << c.name;
    EXPECT_EQ(h.store->readiness(), StudioReadiness::unsupported("The draft file is damaged.")) << c.name;
    EXPECT_EQ(h.store->draft().visualBrief, "") << c.name;
    EXPECT_TRUE(h.store->history().empty()) << c.name;
    EXPECT_EQ(h.history->loadCalls, c.draftFails ? 0 : 1) << c.name;
    ASSERT_TRUE(h.store->presentationItem()) << c.name;
    auto error = h.store->presentationItem()->as<PresentationItem::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->title, "Couldn’t Load Studio");
    EXPECT_EQ(error->message, "The draft file is damaged.");
    EXPECT_FALSE(h.store->storageLoadStarted);

    // The retry keeps the old failure on show until it ends.
    h.preferences->loadError.reset();
    h.history->loadError.reset();
    h.history->loadGate = std::make_shared<Gate>();
    auto retry = LumoraCore::spawn(h.main, h.store->loadStorageIfNeeded());
    h.drain();
    EXPECT_EQ(h.store->storageFailure(), "The draft file is damaged.") << c.name;
    h.run(h.store->loadStorageIfNeeded());  // a second call during the load returns at once
    h.history->loadGate->open();
    h.drain();
    EXPECT_TRUE(retry.isDone());
    EXPECT_TRUE(h.store->storageIsLoaded()) << c.name;
    EXPECT_EQ(h.store->draft().visualBrief, "never shown") << c.name;
    EXPECT_EQ(h.history->loadCalls, c.draftFails ? 1 : 2) << c.name;
  }
}

TEST(StudioStorage, SeedEntryIsValidOnlyWhenNoEditorObjects) {
  StudioHarness h;
  int changes = 0;
  h.store->observation().addObserver([&](StudioField field, ObservationRegistrar::Event event) {
    if (field == StudioField::seedEntryIsValid && event == ObservationRegistrar::Event::didChange) ++changes;
  });
  const auto first = uuidNumber(1), second = uuidNumber(2);
  h.store->setSeedEntryValid(false, first);
  h.store->setSeedEntryValid(true, second);
  EXPECT_FALSE(h.store->seedEntryIsValid());
  h.store->setSeedEntryValid(true, first);
  EXPECT_TRUE(h.store->seedEntryIsValid());
  h.store->setSeedEntryValid(true, first);
  EXPECT_EQ(changes, 2) << "a repeated valid report notifies nobody";
}

TEST(StudioStorage, DescriptionEditsResetDerivedStateAndSaveTheDraft) {
  StudioHarness h;
  h.store->setVisualBrief("before load");
  h.drain();
  EXPECT_EQ(h.store->draft().visualBrief, "");
  EXPECT_TRUE(h.preferences->saves.empty());

  h.load();
  h.store->modifyDraft([](GenerationDraft& d) {
    d.visualBrief = "a fox";
    d.effectiveBrief = "a fox at dusk, cinematic";
  });
  h.store->refinementUndo = RefinementUndo{"fox", "a fox", {}};
  h.store->expansionSuppressedBrief = "fox";
  h.store->setExpansionStage(ExpansionStage{ExpansionStage::Expanding{}});
  h.store->setDraftUndo(GenerationDraft{});  // a whole-draft snapshot: typing drops it

  h.store->setVisualBrief("a fox");  // same text: nothing
  EXPECT_TRUE(h.store->refinementUndo);
  h.drain();
  EXPECT_TRUE(h.preferences->saves.empty());

  h.store->setVisualBrief("a grey fox");
  EXPECT_EQ(h.store->draft().visualBrief, "a grey fox") << "shown before it is saved";
  EXPECT_EQ(h.store->draft().effectiveBrief, std::nullopt);
  EXPECT_FALSE(h.store->refinementUndo);
  EXPECT_FALSE(h.store->expansionSuppressedBrief);
  EXPECT_FALSE(h.store->expansionStage());
  EXPECT_FALSE(h.store->draftUndo());
  h.drain();
  ASSERT_EQ(h.preferences->saves.size(), 1u);
  EXPECT_EQ(h.preferences->saves.back().visualBrief, "a grey fox");
}

TEST(StudioStorage, TypingKeepsAPictureChangeSnapshot) {
  StudioHarness h;
  h.load();
  GenerationDraft snapshot;
  snapshot.editSource = asset("OLD");
  h.store->setDraftUndo(snapshot);
  h.store->setDraftUndoIsPictureChange(true);
  h.store->setVisualBrief("new words");
  h.drain();
  EXPECT_EQ(h.store->draftUndo(), snapshot);
}

TEST(StudioStorage, DraftSavesLandInOrderSoTheNewestDraftIsStoredLast) {
  StudioHarness h;
  h.load();
  h.preferences->saveGate = std::make_shared<Gate>();
  h.store->setVisualBrief("a");
  h.drain();  // the first save is suspended in the service
  h.store->setVisualBrief("ab");
  h.store->setVisualBrief("abc");
  h.drain();
  EXPECT_TRUE(h.preferences->saves.empty());
  for (int i = 0; i < 3; ++i) {
    h.preferences->saveGate->open();
    h.drain();
  }
  ASSERT_EQ(h.preferences->saves.size(), 3u);
  EXPECT_EQ(h.preferences->saves[0].visualBrief, "a");
  EXPECT_EQ(h.preferences->saves.back().visualBrief, "abc");
  EXPECT_EQ(h.preferences->stored->visualBrief, "abc");
  EXPECT_EQ(h.store->draft().visualBrief, "abc");
}

TEST(StudioStorage, AFailedDraftSaveKeepsTheOldDraftAndSaysSo) {
  StudioHarness h;
  h.load();
  h.preferences->saveError = "The disk is full.";
  bool committed = true;
  bool afterSaveRan = false;
  auto body = [&]() -> Async<void> {
    committed = co_await h.store->updateDraft([](GenerationDraft& d) { d.editSource = asset("NEW"); }, true,
                                              [&] { afterSaveRan = true; });
  };
  h.run(body());
  EXPECT_FALSE(committed);
  EXPECT_FALSE(afterSaveRan);
  EXPECT_FALSE(h.store->draft().editSource);
  ASSERT_TRUE(h.store->presentationItem());
  auto error = h.store->presentationItem()->as<PresentationItem::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title, "Couldn’t Save Draft");
  EXPECT_EQ(error->message, "The disk is full.");

  h.preferences->saveError.reset();
  h.run(body());
  EXPECT_TRUE(committed);
  EXPECT_TRUE(afterSaveRan);
  EXPECT_EQ(h.store->draft().editSource, asset("NEW"));
  EXPECT_TRUE(h.store->canUndoPictureChange());
}

TEST(StudioStorage, DraftUpdatesProbeAgainOnlyWhenTheReadinessSelectionChanges) {
  struct Case {
    const char* name;
    std::function<void(GenerationDraft&)> edit;
    bool probesAgain;
    bool keepsEffectiveBrief;
  };
  const Case cases[] = {
      {"steps", [](GenerationDraft& d) { d.activeControls().steps += 1; }, false, true},
      {"description", [](GenerationDraft& d) { d.visualBrief = "other"; }, false, true},
      {"transparency", [](GenerationDraft& d) { d.transparentBackground = true; }, true, true},
      {"width", [](GenerationDraft& d) { d.activeControls().width = 640; }, true, false},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.load();
    h.store->modifyDraft([](GenerationDraft& d) { d.effectiveBrief = "expanded"; });
    h.requests->refusal = "Width must be a multiple of 64.";
    h.store->beginGeneration(h.store->draft());
    ASSERT_TRUE(h.store->generation().as<StudioGenerationState::Failed>());
    const auto probes = h.readiness->asked.size();
    auto body = [&]() -> Async<void> { co_await h.store->updateDraft(c.edit, false); };
    h.run(body());
    EXPECT_EQ(h.readiness->asked.size() > probes, c.probesAgain) << c.name;
    EXPECT_EQ(h.store->draft().effectiveBrief.has_value(), c.keepsEffectiveBrief) << c.name;
    // A validation failure on show gives way once the selection changed.
    EXPECT_EQ(h.store->generation() == StudioGenerationState::idle(), c.probesAgain) << c.name;
  }
}
