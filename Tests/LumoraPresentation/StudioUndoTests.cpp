#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;
using LumoraDomain::RenderRecordID;

namespace {

RenderRecord recordAt(std::uint64_t n, double createdAt) {
  auto record = recordFor(uuidNumber(n), "picture" + std::to_string(n));
  record.createdAt = Platform::Date{createdAt};
  return record;
}

std::string key(std::uint64_t n) { return uuidNumber(n).uuidString(); }

// A store with five records, newest first (ids 1..5, created 50..10), record 1 selected.
struct WithHistory : StudioHarness {
  WithHistory() {
    for (std::uint64_t n = 1; n <= 5; ++n) history->records.push_back(recordAt(n, 60.0 - 10.0 * n));
    uuids->next = 1000;
    load();
  }
  std::vector<std::uint64_t> shown() {
    std::vector<std::uint64_t> ids;
    for (const auto& record : store->history()) {
      for (std::uint64_t n = 1; n <= 9; ++n) {
        if (record.id.rawValue == uuidNumber(n)) ids.push_back(n);
      }
    }
    return ids;
  }
  RenderRecordID id(std::uint64_t n) { return RenderRecordID{uuidNumber(n)}; }
  std::string errorMessage() {
    auto* error = store->presentationItem() ? store->presentationItem()->as<PresentationItem::Error>() : nullptr;
    return error ? error->title + "|" + error->message : "";
  }
};

}  // namespace

TEST(StudioDeletion, UnknownIdentifiersChangeNothing) {
  WithHistory h;
  h.run(h.store->deleteRecords({h.id(42)}));
  EXPECT_TRUE(h.history->deleteCalls.empty());
  EXPECT_EQ(h.store->feedback(), std::nullopt);
  EXPECT_TRUE(h.store->deletionUndo().empty());
}

TEST(StudioDeletion, DeletesOneAtATimeOnTheTargetsCapturedWhenAsked) {
  WithHistory h;
  h.history->deleteGate = std::make_shared<Gate>();
  auto task = LumoraCore::spawn(h.main, h.store->deleteRecords({h.id(2), h.id(4)}));
  h.drain();
  ASSERT_EQ(h.history->deleteCalls.size(), 1u) << "the second waits for the first";
  // Meanwhile a new record arrives at the top; it is not part of the batch.
  auto records = h.store->history();
  records.insert(records.begin(), recordAt(6, 99));
  h.store->setHistory(records);
  h.history->deleteGate->open();
  h.drain();
  ASSERT_EQ(h.history->deleteCalls.size(), 2u);
  EXPECT_EQ(h.history->deleteCalls[1].id, h.id(4));
  h.history->deleteGate->open();
  h.drain();
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{6, 1, 3, 5}));
  EXPECT_EQ(h.store->deletionUndo().size(), 2u);
  ASSERT_TRUE(h.store->feedback());
  EXPECT_EQ(h.store->feedback()->message, "2 deleted. Command-Z to undo.");
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::deleted);
}

TEST(StudioDeletion, DeletingTheSelectionSelectsTheFirstRemainingAndASecondBatchReplacesTheUndoList) {
  WithHistory h;
  EXPECT_EQ(h.store->selectedRenderID(), h.id(1));
  h.run(h.store->deleteRecord(h.id(1)));
  EXPECT_EQ(h.store->feedback()->message, "Deleted. Command-Z to undo.");
  EXPECT_EQ(h.store->selectedRenderID(), h.id(2));
  h.run(h.store->deleteRecords({h.id(2), h.id(3), h.id(4), h.id(5)}));
  EXPECT_EQ(h.store->selectedRenderID(), std::nullopt);
  EXPECT_EQ(h.store->feedback()->message, "4 deleted. Command-Z to undo.");
  ASSERT_EQ(h.store->deletionUndo().size(), 4u);
  EXPECT_EQ(h.store->deletionUndo()[0].record.id, h.id(2));
}

TEST(StudioDeletion, FirstFailureShowsOnlyTheServiceMessageAndKeepsTheUndoList) {
  WithHistory h;
  h.run(h.store->deleteRecord(h.id(5)));
  h.history->deleteErrors[key(1)] = "Stored history no longer matches the selected entry.";
  h.run(h.store->deleteRecords({h.id(1), h.id(2)}));
  EXPECT_EQ(h.errorMessage(), "Couldn’t Delete|Stored history no longer matches the selected entry.");
  ASSERT_EQ(h.store->deletionUndo().size(), 1u);
  EXPECT_EQ(h.store->deletionUndo()[0].record.id, h.id(5));
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(h.history->restoreCalls.empty());
}

TEST(StudioDeletion, AFailedBatchRollsBackAndKeepsWhatCannotBePutBack) {
  WithHistory h;
  h.run(h.store->deleteRecord(h.id(5)));  // an earlier batch
  h.history->trashedIDs = {key(1), key(2)};
  h.history->deleteErrors[key(3)] = "The saved picture path is not a file: /p3";
  h.history->restoreErrors[key(1)] = "Another history entry owns the picture's destination: /p1";
  h.store->setFeedback(std::nullopt);
  h.run(h.store->deleteRecords({h.id(1), h.id(2), h.id(3), h.id(4)}));
  // Rolled back newest first: 2 (restored), then 1 (fails).
  ASSERT_EQ(h.history->restoreCalls.size(), 2u);
  EXPECT_EQ(h.history->restoreCalls[0].id, h.id(2));
  EXPECT_EQ(h.errorMessage(),
            "Couldn’t Delete|The saved picture path is not a file: /p3\n"
            "/trash/picture1: Another history entry owns the picture's destination: /p1");
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(h.store->selectedRenderID(), h.id(2));
  ASSERT_EQ(h.store->deletionUndo().size(), 2u);
  EXPECT_EQ(h.store->deletionUndo()[0].record.id, h.id(5));
  EXPECT_EQ(h.store->deletionUndo()[1].record.id, h.id(1));
  EXPECT_EQ(h.store->feedback(), std::nullopt);
}

TEST(StudioDeletion, RestoreReturnsRecordsInCreationOrderAndSelectsTheLast) {
  WithHistory h;
  h.run(h.store->deleteRecords({h.id(2), h.id(4)}));
  // Record 2 reappeared meanwhile (another window): it must be listed once.
  auto records = h.store->history();
  records.push_back(recordAt(2, 40));
  h.store->setHistory(records);
  h.run(h.store->restoreDeletion());
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.store->selectedRenderID(), h.id(4));
  EXPECT_TRUE(h.store->deletionUndo().empty());
  EXPECT_EQ(h.store->feedback()->message, "History restored");
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::deleted);
}

TEST(StudioDeletion, ARestoreFailureKeepsTheRestForALaterAttempt) {
  WithHistory h;
  h.run(h.store->deleteRecords({h.id(1), h.id(2), h.id(3)}));
  h.store->setFeedback(std::nullopt);
  h.history->restoreErrors[key(2)] = "Stored history conflicts with the deleted entry.";
  h.run(h.store->undoDeletion());
  EXPECT_EQ(h.errorMessage(), "Couldn’t Undo Delete|Stored history conflicts with the deleted entry.");
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{1, 4, 5}));
  EXPECT_EQ(h.store->selectedRenderID(), h.id(1));
  ASSERT_EQ(h.store->deletionUndo().size(), 2u);
  EXPECT_EQ(h.store->deletionUndo()[0].record.id, h.id(2));
  EXPECT_EQ(h.store->feedback(), std::nullopt);
  h.history->restoreErrors.clear();
  h.history->restoreCalls.clear();
  h.run(h.store->undoDeletion());
  ASSERT_EQ(h.history->restoreCalls.size(), 2u);
  EXPECT_EQ(h.history->restoreCalls[0].id, h.id(2));
  EXPECT_EQ(h.shown(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(StudioDeletion, SelectKeepsTheSelectionForUnknownIdentifiers) {
  WithHistory h;
  h.store->select(h.id(3));
  EXPECT_EQ(h.store->selectedRenderID(), h.id(3));
  h.store->select(h.id(77));
  EXPECT_EQ(h.store->selectedRenderID(), h.id(3));
  h.store->select(std::nullopt);
  EXPECT_EQ(h.store->selectedRenderID(), std::nullopt);
}

TEST(StudioDeletion, AnUndoableDeletionKeepsItsPicturesUntilTheEntryIsDropped) {
  WithHistory h;
  auto record = recordAt(7, 70);
  GenerationRequest::Fields fields;
  fields.styleReferences = {asset("ref-a")};
  record.effectiveRequest = GenerationRequest(fields);
  h.store->setHistory({record});
  h.run(h.store->deleteRecord(RenderRecordID{uuidNumber(7)}));
  EXPECT_TRUE(h.editAssets->removed.empty()) << "the undo entry still refers to it";
  h.store->setHistory({recordAt(1, 50)});
  h.run(h.store->deleteRecord(h.id(1)));
  EXPECT_EQ(h.editAssets->removed, (std::vector<std::string>{"ref-a"}));
}

// ----- Draft undo -----

namespace {

struct Drafting : StudioHarness {
  Drafting() { load(); }
  void update(std::function<void(GenerationDraft&)> edit, bool recordUndo) {
    run([](std::shared_ptr<StudioStore> s, std::function<void(GenerationDraft&)> e, bool r) -> Async<void> {
      co_await s->updateDraft(std::move(e), r);
    }(store, std::move(edit), recordUndo));
  }
};

}  // namespace

TEST(StudioDraftUndo, APictureSnapshotSurvivesTextEditsAndUndoKeepsTheNewText) {
  Drafting h;
  h.update([](GenerationDraft& d) { d.styleReferences = {asset("old")}; }, false);
  h.update([](GenerationDraft& d) { d.styleReferences = {asset("new")}; }, true);
  EXPECT_TRUE(h.store->canUndoPictureChange());
  h.store->setVisualBrief("a new description");
  h.drain();
  h.update([](GenerationDraft& d) { d.transparentBackground = true; }, false);
  ASSERT_TRUE(h.store->canUndoDraft());
  h.run(h.store->undoDraft());
  EXPECT_EQ(h.store->draft().styleReferences, (std::vector{asset("old")}));
  EXPECT_EQ(h.store->draft().visualBrief, "a new description");
  EXPECT_TRUE(h.store->draft().transparentBackground);
  EXPECT_FALSE(h.store->canUndoDraft());
  EXPECT_EQ(h.editAssets->removed, (std::vector<std::string>{"new"}));
  EXPECT_EQ(h.preferences->stored, h.store->draft());
}

TEST(StudioDraftUndo, EqualPictureDescriptorsAreNoChangeAndRecordUndoOffDropsTheSnapshot) {
  Drafting h;
  h.update([](GenerationDraft& d) { d.editSource = asset("src"); }, true);
  ASSERT_TRUE(h.store->canUndoPictureChange());
  h.update([](GenerationDraft& d) { d.editSource = asset("src"); }, true);
  EXPECT_EQ(h.store->draftUndo()->editSource, std::nullopt) << "the first snapshot survives";
  h.update([](GenerationDraft& d) { d.editSource.reset(); }, false);
  EXPECT_FALSE(h.store->canUndoDraft());
}

TEST(StudioDraftUndo, NothingWhileTheMaskIsSavingAndAFailedSaveKeepsEverything) {
  Drafting h;
  h.update([](GenerationDraft& d) { d.editSource = asset("src"); }, true);
  h.store->setMaskIsSaving(true);
  h.run(h.store->undoDraft());
  EXPECT_TRUE(h.store->draft().editSource);
  h.store->setMaskIsSaving(false);
  h.preferences->saveError = "disk full";
  h.run(h.store->undoDraft());
  EXPECT_TRUE(h.store->draft().editSource);
  EXPECT_TRUE(h.store->canUndoPictureChange());
  ASSERT_TRUE(h.store->presentationItem());
  EXPECT_EQ(h.store->presentationItem()->as<PresentationItem::Error>()->title, "Couldn’t Save Draft");
}

TEST(StudioDraftUndo, UseAsDraftTakesAWholeSnapshotThatTypingDropsAndUndoRestores) {
  Drafting h;
  auto record = recordFor(uuidNumber(300));
  GenerationRequest::Fields fields;
  fields.visualBrief = "stored recipe";
  record.effectiveRequest = GenerationRequest(fields);
  auto bare = recordFor(uuidNumber(301));
  h.store->setHistory({record, bare});
  h.store->setVisualBrief("before");
  h.drain();
  const auto before = h.store->draft();

  h.run(h.store->useAsDraft(bare.id));
  EXPECT_EQ(h.store->draft(), before) << "no stored request: nothing happens";
  EXPECT_EQ(h.store->feedback(), std::nullopt);

  bool leftCloud = false;
  h.store->selectLocalExecution = [&] { leftCloud = true; };
  h.store->refinementUndo = RefinementUndo{"a", "b", {}};
  h.run(h.store->useAsDraft(record.id));
  EXPECT_TRUE(leftCloud);
  EXPECT_EQ(h.store->draft().visualBrief, "stored recipe");
  EXPECT_EQ(h.store->feedback()->message, "Stored recipe restored");
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::draftRestored);
  EXPECT_FALSE(h.store->draftUndoIsPictureChange());
  EXPECT_FALSE(h.store->refinementUndo);
  h.run(h.store->undoDraft());
  EXPECT_EQ(h.store->draft(), before);

  h.run(h.store->useAsDraft(record.id));
  h.store->setVisualBrief("typed after");
  h.drain();
  EXPECT_FALSE(h.store->canUndoDraft()) << "typing drops a whole-draft snapshot";
}
