#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

// Expansion on; the prefetch pause is the harness's gate.
struct Expanding : StudioHarness {
  Expanding() { load(); }
  void type(std::string text) {
    store->setVisualBrief(std::move(text));
    drain();
  }
  void endPause() { endExpansionPause(); }
  StudioJobID create() {
    store->generate();
    drain();
    return *store->generation().jobID();
  }
  std::string prompt() { return generation->last().request.visualBrief(); }
  std::optional<std::string> source() { return generation->last().request.sourceBrief(); }
};

}  // namespace

TEST(StudioExpansionPrefetch, OnlyAPauseAfterThreeCharactersReachesTheAssistant) {
  Expanding h;
  h.type("ab");
  EXPECT_FALSE(h.store->expansionPrefetchTask);
  h.type("abc");
  ASSERT_TRUE(h.store->expansionPrefetchTask);
  ASSERT_EQ(h.expansionPauses->size(), 1u);
  EXPECT_EQ(h.expansionPauses->front().first, std::chrono::milliseconds(650));
  EXPECT_TRUE(h.assistant->asked.empty());
  h.type("abcd");  // the edit cancels the waiting prefetch
  h.type("abcde");
  EXPECT_TRUE(h.assistant->asked.empty());
  h.endPause();
  ASSERT_EQ(h.assistant->asked.size(), 1u);
  EXPECT_EQ(h.assistant->asked[0].visualBrief, "abcde");
  EXPECT_EQ(h.store->expansionRuntimeReady, true);
  auto cached = h.store->expansionCache.entry("abcde");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->outcome, ExpansionCacheEntry::Outcome(ExpansionCacheEntry::Accepted{"abcde", h.assistant->duration}));
  EXPECT_EQ(h.store->draft().effectiveBrief, std::nullopt) << "a prefetch never changes the draft";
  // A settled entry starts no further prefetch.
  h.type("abcdef");
  h.type("abcde");
  EXPECT_FALSE(h.store->expansionPrefetchTask);
}

TEST(StudioExpansionPrefetch, NoPrefetchForCloudHiddenStudioOrExpansionOff) {
  {
    Expanding h;
    h.store->cloudIsSelected = [] { return true; };
    h.type("a lighthouse");
    EXPECT_FALSE(h.store->expansionPrefetchTask);
  }
  {
    Expanding h;
    h.store->setImageStudioActive(false, std::nullopt);
    h.type("a lighthouse");
    EXPECT_FALSE(h.store->expansionPrefetchTask);
  }
  {
    Expanding h;
    h.store->setExpandBeforeGenerating(false);
    h.type("a lighthouse");
    EXPECT_FALSE(h.store->expansionPrefetchTask);
  }
}

TEST(StudioExpansionPrefetch, AFailedRuntimeBlocksPrefetchUntilAGenerationReachesItAgain) {
  Expanding h;
  h.assistant->error = std::make_exception_ptr(LumoraCore::Error("model missing"));
  h.type("a lighthouse");
  h.endPause();
  EXPECT_EQ(h.store->expansionRuntimeReady, false);
  EXPECT_EQ(h.store->expansionCache.entry("a lighthouse")->outcome,
            ExpansionCacheEntry::Outcome(ExpansionCacheEntry::Unavailable{"Expansion unavailable"}));
  h.type("a red lighthouse");
  EXPECT_FALSE(h.store->expansionPrefetchTask);
  // A generation still asks; its answer revives the prefetch.
  h.assistant->error = nullptr;
  h.assistant->reply = "a red lighthouse at dusk";
  h.create();
  EXPECT_EQ(h.store->expansionRuntimeReady, true);
}

TEST(StudioExpansionResolve, OutcomesAndWhatIsCached) {
  struct Case {
    std::exception_ptr error;
    std::optional<std::string> reply;
    ExpansionCacheEntry::Outcome outcome;
    bool cached;
    std::optional<bool> ready;
  };
  const std::string brief = "a nude figure";
  const std::vector<Case> cases{
      {nullptr, "", ExpansionCacheEntry::Accepted{brief, std::chrono::milliseconds(250)}, true, true},
      {nullptr, "  a nude figure, charcoal \n", ExpansionCacheEntry::Accepted{"a nude figure, charcoal", std::chrono::milliseconds(250)}, true, true},
      {nullptr, "a figure in a dress", ExpansionCacheEntry::Rejected{"Expansion dropped the source nudity constraint"}, true, true},
      {std::make_exception_ptr(AssistantRefineError::anatomyContractViolation("refused")), std::nullopt,
       ExpansionCacheEntry::Rejected{"refused"}, true, true},
      {std::make_exception_ptr(AssistantRefineError::briefTooLong()), std::nullopt,
       ExpansionCacheEntry::Unavailable{"Description is longer than the expansion context"}, false, true},
      {std::make_exception_ptr(LumoraCore::CancellationError()), std::nullopt,
       ExpansionCacheEntry::Unavailable{"Cancelled"}, false, std::nullopt},
      {std::make_exception_ptr(LumoraCore::Error("boom")), std::nullopt,
       ExpansionCacheEntry::Unavailable{"Expansion unavailable"}, true, false},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.load();
    h.assistant->error = c.error;
    h.assistant->reply = c.reply;
    std::optional<ExpansionCacheEntry> entry;
    h.run([](std::shared_ptr<StudioStore> s, std::string b, std::optional<ExpansionCacheEntry>& out) -> Async<void> {
      out = co_await s->resolveExpansion(b);
    }(h.store, brief, entry));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->outcome, c.outcome);
    EXPECT_EQ(entry->brief, brief);
    EXPECT_EQ(h.store->expansionCache.entry(brief).has_value(), c.cached);
    EXPECT_EQ(h.store->expansionRuntimeReady, c.ready);
  }
}

TEST(StudioExpandedGeneration, ACachedExpansionBecomesThePromptWithoutTheExpandingStage) {
  Expanding h;
  h.type("a lighthouse");
  h.store->expansionCache.store(ExpansionCacheEntry{
      "a lighthouse", ExpansionCacheEntry::Accepted{"a lighthouse on a cliff at dusk", {}}, Platform::Date{}});
  std::vector<std::optional<ExpansionStage>> stages;
  h.store->observation().addObserver([&](StudioField field, ObservationRegistrar::Event event) {
    if (field == StudioField::expansionStage && event == ObservationRegistrar::Event::didChange) {
      stages.push_back(h.store->expansionStage());
    }
  });
  h.create();
  EXPECT_TRUE(stages.empty());
  EXPECT_TRUE(h.assistant->asked.empty());
  EXPECT_EQ(h.prompt(), "a lighthouse on a cliff at dusk");
  EXPECT_EQ(h.source(), "a lighthouse");
  EXPECT_EQ(h.store->draft().effectiveBrief, "a lighthouse on a cliff at dusk");
  EXPECT_EQ(h.store->capturedRequest()->visualBrief(), "a lighthouse on a cliff at dusk");
}

TEST(StudioExpandedGeneration, ARejectedOrTooLongExpansionIsUsedAsWritten) {
  Expanding h;
  h.type("a lighthouse");
  h.store->expansionCache.store(ExpansionCacheEntry{"a lighthouse", ExpansionCacheEntry::Rejected{"Too fanciful"}, {}});
  h.create();
  EXPECT_EQ(h.prompt(), "a lighthouse");
  EXPECT_EQ(h.source(), std::nullopt);
  EXPECT_EQ(h.store->feedback()->message, "Too fanciful. Used as written");
  EXPECT_EQ(h.store->expansionStage(), ExpansionStage{ExpansionStage::Skipped{"Expansion rejected. Used as written"}});

  Expanding t;
  t.type("a long lighthouse");
  t.assistant->error = std::make_exception_ptr(AssistantRefineError::briefTooLong());
  t.create();
  EXPECT_EQ(t.store->feedback()->message, "Description is longer than the expansion context. Used as written");
  EXPECT_EQ(t.store->expansionStage(), ExpansionStage{ExpansionStage::Skipped{"Expansion unavailable. Used as written"}});
  EXPECT_EQ(t.assistant->asked.size(), 1u);
  t.send(GenerationEvent::started());
  t.send(GenerationEvent::failed(StudioFailure(StudioFailure::Kind::generation, "x", std::nullopt, StudioFailure::Recovery::retry)));
  t.create();
  EXPECT_EQ(t.assistant->asked.size(), 2u) << "a too-long outcome is not cached";
}

TEST(StudioExpandedGeneration, TheJobWaitsForTheExpansionAndUsesTheDraftOfCreate) {
  Expanding h;
  h.type("a lighthouse");
  h.assistant->gate = std::make_shared<Gate>();
  h.assistant->reply = "a lighthouse on a cliff";
  const auto job = h.create();
  EXPECT_EQ(h.store->generation(), StudioGenerationState::preparing(job));
  EXPECT_EQ(h.store->expansionStage(), ExpansionStage{ExpansionStage::Expanding{}});
  EXPECT_TRUE(h.generation->jobs.empty());
  // The user edits while the assistant works: the live draft is not given the expansion, the job
  // still uses the expansion of the description at Create.
  h.store->modifyDraft([](GenerationDraft& d) { d.visualBrief = "a windmill"; });
  h.assistant->gate->open();
  h.drain();
  ASSERT_EQ(h.generation->jobs.size(), 1u);
  EXPECT_EQ(h.prompt(), "a lighthouse on a cliff");
  EXPECT_EQ(h.source(), "a lighthouse");
  EXPECT_EQ(h.store->draft().effectiveBrief, std::nullopt);
}

TEST(StudioExpandedGeneration, CancellingWhileExpandingEndsIdleAndNeverReachesTheService) {
  Expanding h;
  h.type("a lighthouse");
  h.assistant->gate = std::make_shared<Gate>();
  h.create();
  const int discards = h.generation->discardCalls;
  h.run(h.store->cancelGeneration());
  EXPECT_EQ(h.store->generation(), StudioGenerationState::idle());
  EXPECT_EQ(h.store->feedback()->message, "Generation cancelled");
  EXPECT_EQ(h.store->expansionStage(), std::nullopt);
  EXPECT_TRUE(h.generation->jobs.empty());
  EXPECT_GT(h.generation->discardCalls, discards);
  EXPECT_TRUE(h.store->cancelledJobIDs.empty());
}

TEST(StudioExpandedGeneration, ARefusedRequestFailsAtOnce) {
  Expanding h;
  h.type("a lighthouse");
  h.requests->refusal = "Width must be at least 64 pixels.";
  h.store->generate();
  h.drain();
  auto* failed = h.store->generation().as<StudioGenerationState::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure.message, "Width must be at least 64 pixels.");
  EXPECT_EQ(failed->failure.kind, StudioFailure::Kind::validation);
  EXPECT_TRUE(h.assistant->asked.empty());
}

TEST(StudioExpandedGeneration, AnExpansionForAnotherJobOrAnEditedBriefChangesNothing) {
  Expanding h;
  h.type("a lighthouse");
  const auto job = h.create();
  h.store->setFeedback(std::nullopt);
  ExpansionCacheEntry entry{"a lighthouse", ExpansionCacheEntry::Rejected{"no"}, {}};
  h.store->applyExpansion(entry, "a lighthouse", StudioJobID{uuidNumber(999)});
  EXPECT_EQ(h.store->feedback(), std::nullopt);
  h.store->applyExpansion(entry, "a windmill", job);
  EXPECT_EQ(h.store->feedback(), std::nullopt);
}

TEST(StudioExpansionWindDown, CancelsEverythingAndStillDiscards) {
  Expanding h;
  const int discards = h.generation->discardCalls;
  h.run(h.store->cancelBackgroundPreparation());
  EXPECT_EQ(h.generation->discardCalls, discards + 1);
  h.type("a lighthouse");
  auto prefetch = h.store->expansionPrefetchTask;
  ASSERT_TRUE(prefetch);
  h.run(h.store->cancelBackgroundPreparation());
  EXPECT_TRUE(prefetch.isDone());
  EXPECT_FALSE(h.store->expansionPrefetchTask);
  EXPECT_TRUE(h.assistant->asked.empty());
}
