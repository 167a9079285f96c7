#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

struct Refining : StudioHarness {
  Refining() {
    load();
    store->setVisualBrief("  a fox  ");
    drain();
    assistant->gate = std::make_shared<Gate>();
  }
  LumoraCore::TaskHandle start() {
    auto handle = LumoraCore::spawn(main, store->refineBrief());
    drain();
    return handle;
  }
  void release() {
    assistant->gate->open();
    drain();
  }
  std::optional<std::string> feedbackText() {
    return store->feedback() ? std::optional(store->feedback()->message) : std::nullopt;
  }
};

}  // namespace

TEST(StudioRefinement, AppliesTheTrimmedResultAndRecordsTheExactOldTextForUndo) {
  Refining h;
  h.assistant->reply = "  a red fox in snow \n";
  auto task = h.start();
  EXPECT_TRUE(h.store->assistant().isRefining());
  ASSERT_EQ(h.assistant->asked.size(), 1u);
  h.release();
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(h.store->draft().visualBrief, "a red fox in snow");
  EXPECT_EQ(h.store->assistant(), AssistantState{});
  EXPECT_EQ(h.feedbackText(), "Description enriched");
  ASSERT_TRUE(h.store->refinementUndo);
  EXPECT_EQ(h.store->refinementUndo->brief, "  a fox  ");
  EXPECT_EQ(h.store->refinementUndo->duration, std::chrono::milliseconds(250));
  EXPECT_EQ(h.preferences->stored->visualBrief, "a red fox in snow");

  h.run(h.store->undoRefinement());
  EXPECT_EQ(h.store->draft().visualBrief, "  a fox  ");
  EXPECT_FALSE(h.store->refinementUndo);
  EXPECT_EQ(h.feedbackText(), "Refinement reverted");
  EXPECT_EQ(h.store->feedback()->kind, StudioFeedback::Kind::refinementReverted);
}

TEST(StudioRefinement, UndoAfterTheUserEditedTheRefinedTextDoesNothing) {
  Refining h;
  h.assistant->reply = "a red fox";
  h.start();
  h.release();
  h.store->setVisualBrief("a red fox, edited");
  h.drain();
  h.store->refinementUndo = RefinementUndo{"a fox", "a red fox", {}};
  h.run(h.store->undoRefinement());
  EXPECT_EQ(h.store->draft().visualBrief, "a red fox, edited");
}

TEST(StudioRefinement, NothingStartsForABlankBriefOrWhileGenerating) {
  Refining h;
  h.store->setVisualBrief(" \n ");
  h.drain();
  h.start();
  EXPECT_TRUE(h.assistant->asked.empty());
  EXPECT_EQ(h.store->assistant(), AssistantState{});
  h.store->setVisualBrief("a fox");
  h.drain();
  h.store->setGeneration(StudioGenerationState::preparing(StudioJobID{uuidNumber(9)}));
  h.start();
  EXPECT_TRUE(h.assistant->asked.empty());
}

TEST(StudioRefinement, AnUnchangedResultSaysSoAndRecordsNothing) {
  Refining h;
  h.assistant->reply = "a fox";
  const std::size_t saves = h.preferences->saves.size();
  h.start();
  h.release();
  EXPECT_EQ(h.feedbackText(), "Unchanged");
  EXPECT_FALSE(h.store->refinementUndo);
  EXPECT_EQ(h.store->draft().visualBrief, "  a fox  ");
  EXPECT_EQ(h.preferences->saves.size(), saves);
}

TEST(StudioRefinement, TypingDuringTheWaitDropsTheResult) {
  Refining h;
  h.assistant->reply = "a red fox";
  h.start();
  // Typing invalidates the brief: the running refinement is cancelled and expansion of it suppressed.
  h.store->setVisualBrief("a grey wolf");
  h.drain();
  EXPECT_EQ(h.store->assistant(), AssistantState{});
  EXPECT_EQ(h.store->draft().visualBrief, "a grey wolf");
  EXPECT_FALSE(h.store->refinementUndo);
}

TEST(StudioRefinement, AResultForAnEditedDescriptionIsDroppedEvenWithoutCancellation) {
  Refining h;
  h.assistant->reply = "a red fox";
  h.start();
  // A direct write that bypasses the description setter (no cancellation).
  h.store->modifyDraft([](GenerationDraft& d) { d.visualBrief = "something else"; });
  h.release();
  EXPECT_EQ(h.store->draft().visualBrief, "something else");
  EXPECT_EQ(h.store->assistant(), AssistantState{});
  EXPECT_EQ(h.feedbackText(), std::nullopt);
}

TEST(StudioRefinement, ServiceErrors) {
  struct Case {
    std::exception_ptr error;
    AssistantState state;
    std::optional<std::string> feedback;
    std::string alert;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(AssistantRefineError::briefTooLong()), AssistantState{}, 
       "Description is too long to enhance. It will still be used as written.", ""},
      {std::make_exception_ptr(AssistantRefineError::anatomyContractViolation("bad")),
       AssistantState{AssistantState::Failed{"bad"}}, std::nullopt, "bad"},
      {std::make_exception_ptr(LumoraCore::Error("The assistant is not loaded.")),
       AssistantState{AssistantState::Failed{"The assistant is not loaded."}}, std::nullopt,
       "The assistant is not loaded."},
      {std::make_exception_ptr(LumoraCore::CancellationError()), AssistantState{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Refining h;
    h.assistant->error = c.error;
    h.start();
    h.release();
    EXPECT_EQ(h.store->assistant(), c.state);
    EXPECT_EQ(h.feedbackText(), c.feedback);
    if (c.alert.empty()) {
      EXPECT_EQ(h.store->presentationItem(), std::nullopt);
    } else {
      ASSERT_TRUE(h.store->presentationItem());
      auto* error = h.store->presentationItem()->as<PresentationItem::Error>();
      EXPECT_EQ(error->title, "Couldn’t Enhance Description");
      EXPECT_EQ(error->message, c.alert);
    }
    EXPECT_EQ(h.store->draft().visualBrief, "  a fox  ");
  }
}

TEST(StudioRefinement, AFailedSaveWhileApplyingReturnsToIdleWithNothingRecorded) {
  Refining h;
  h.assistant->reply = "a red fox";
  h.start();
  h.preferences->saveError = "disk full";
  h.release();
  EXPECT_EQ(h.store->assistant(), AssistantState{});
  EXPECT_FALSE(h.store->refinementUndo);
  EXPECT_EQ(h.store->draft().visualBrief, "  a fox  ");
}

TEST(StudioConditioning, PreparesOnlyWhenLocalWorkCouldRunIt) {
  StudioHarness h;
  h.load();
  const int discards = h.generation->discardCalls;
  h.store->cloudIsSelected = [] { return true; };
  h.store->prepareConditioning(h.store->draft());
  h.drain();
  EXPECT_EQ(h.generation->prepareCalls, 0);
  EXPECT_EQ(h.generation->discardCalls, discards + 1) << "a discard always reaches the service";
  h.store->cloudIsSelected = [] { return false; };
  h.store->setReadiness(StudioReadiness::probing());
  h.store->prepareConditioning(h.store->draft());
  h.drain();
  EXPECT_EQ(h.generation->prepareCalls, 0);
  h.store->setReadiness(StudioReadiness::ready({}));
  h.requests->refusal = "not a valid request";
  h.store->prepareConditioning(h.store->draft());
  h.drain();
  EXPECT_EQ(h.generation->prepareCalls, 0);
  h.requests->refusal.reset();
  h.store->prepareConditioning(h.store->draft());
  EXPECT_TRUE(h.store->conditioningPreparationTask);
  h.drain();
  EXPECT_EQ(h.generation->prepareCalls, 1);
  EXPECT_EQ(h.requests->seeds.back(), 0u);
  EXPECT_FALSE(h.store->conditioningPreparationTask) << "a finished preparation clears the member";
}

TEST(StudioConditioning, ASecondPreparationCancelsTheFirstAndKeepsOnlyItself) {
  StudioHarness h;
  h.load();
  h.store->prepareConditioning(h.store->draft());
  auto first = h.store->conditioningPreparationTask;
  h.store->prepareConditioning(h.store->draft());
  auto second = h.store->conditioningPreparationTask;
  EXPECT_TRUE(first.isCancelled());
  EXPECT_FALSE(second.isCancelled());
  EXPECT_FALSE(first == second);
}
