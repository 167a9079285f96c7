#include <gtest/gtest.h>

#include <string>

#include "LumoraDomain/VideoDraft.h"

namespace {

using namespace LumoraDomain;
using Field = VideoDirectionField;
using Mode = VideoDirectionMode;

VideoDraft draft(std::string prompt) {
  VideoDraft d;
  d.prompt = std::move(prompt);
  return d;
}

// After every edit the stored direction is bound and produces the prompt.
void expectBound(const VideoDraft& d) {
  ASSERT_TRUE(d.direction);
  EXPECT_EQ(d.direction, d.boundDirection());
  EXPECT_EQ(d.prompt, d.direction->effectiveText());
}

TEST(VideoDraftEditing, DirectionPartsSurviveSinglePromptEdits) {
  VideoDraft d = draft("A");
  d.setDirectionText("M", Field::motion);
  expectBound(d);
  EXPECT_EQ(Mode::manual, d.direction->mode);
  EXPECT_EQ("A", d.direction->scene);
  EXPECT_EQ("M", d.direction->motion);
  EXPECT_EQ(true, d.direction->authoredManual);
  EXPECT_EQ("A\n\nMotion:\nM", d.prompt);

  d.setPrompt("B");
  expectBound(d);
  EXPECT_EQ(Mode::automatic, d.direction->mode);
  EXPECT_EQ("B", d.direction->autoPrompt);
  EXPECT_EQ("A", d.direction->scene);
  EXPECT_EQ("M", d.direction->motion);
  EXPECT_EQ(true, d.direction->authoredManual);
  EXPECT_EQ("B", d.prompt);

  d.setDirectionMode(Mode::manual);
  expectBound(d);
  EXPECT_EQ("A\n\nMotion:\nM", d.prompt);
  d.setDirectionMode(Mode::automatic);
  expectBound(d);
  EXPECT_EQ("B", d.prompt);
}

TEST(VideoDraftEditing, ABlankPartIsKeptButComposesToNothing) {
  VideoDraft d = draft("A");
  d.setDirectionText("  ", Field::motion);
  expectBound(d);
  EXPECT_EQ("A", d.prompt);
  EXPECT_EQ("  ", d.direction->motion);
  EXPECT_EQ(Mode::manual, d.direction->mode);
  EXPECT_EQ(true, d.direction->authoredManual);
}

TEST(VideoDraftEditing, UnauthoredScenesMirrorThePrompt) {
  VideoDraft d = draft("A");
  d.setPrompt("B");
  expectBound(d);
  EXPECT_EQ("B", d.direction->scene);
  EXPECT_EQ(false, d.direction->authoredManual);
  d.setDirectionMode(Mode::manual);
  EXPECT_EQ("B", d.prompt);
  EXPECT_EQ(false, d.direction->authoredManual);  // noted before the switch
}

TEST(VideoDraftEditing, ReplacingThePromptDropsTheDirection) {
  VideoDraft d = draft("A");
  d.setDirectionText("M", Field::sound);
  d.replacePrompt("C");
  EXPECT_FALSE(d.direction);
  EXPECT_FALSE(d.boundDirection());
  d.setDirectionText("D", Field::dialogue);
  EXPECT_EQ("C", d.direction->scene);
  EXPECT_EQ("", d.direction->sound);
  EXPECT_EQ("C\n\nDialogue:\nD", d.prompt);
}

TEST(VideoDraftEditing, AnUnboundStoredDirectionIsNeverEdited) {
  VideoDraft d = draft("P");
  VideoDirection stale("other");
  stale.motion = "stale motion";
  stale.authoredManual = true;
  d.direction = stale;
  EXPECT_FALSE(d.boundDirection());
  EXPECT_FALSE(d.promptSnapshot().direction);

  // Same bytes: nothing changes, not even the stale direction.
  d.setPrompt("P");
  EXPECT_EQ(stale, d.direction);

  VideoDraft manual = d;
  manual.setDirectionMode(Mode::manual);
  expectBound(manual);
  EXPECT_EQ("P", manual.prompt);
  EXPECT_EQ("", manual.direction->motion);

  VideoDraft automatic = d;
  automatic.setDirectionMode(Mode::automatic);
  EXPECT_EQ("P", automatic.prompt);

  d.dropUnboundDirection();
  EXPECT_FALSE(d.direction);
}

TEST(VideoDraftEditing, PromptsCompareByBytes) {
  VideoDraft d = draft("caf\xC3\xA9");
  d.setPrompt("cafe\xCC\x81");
  expectBound(d);
  EXPECT_EQ("cafe\xCC\x81", d.direction->autoPrompt);
}

TEST(VideoDraftEditing, SwitchingToAutoUsesTheAutoPrompt) {
  VideoDraft d = draft("A");
  d.setDirectionText("S", Field::scene);
  d.direction->autoPrompt = "";
  d.direction->mode = Mode::manual;
  ASSERT_TRUE(d.boundDirection());  // the composed text is still the prompt
  d.setDirectionMode(Mode::automatic);
  EXPECT_EQ("", d.prompt);
  expectBound(d);
}

TEST(VideoDraftEditing, SnapshotsRestoreOnlyBoundDirections) {
  VideoDraft d = draft("A");
  d.setDirectionText("M", Field::motion);
  const VideoPromptSnapshot snapshot = d.promptSnapshot();
  EXPECT_EQ(d.direction, snapshot.direction);

  d.replacePrompt("Enhanced text");
  d.setPromptSnapshot(snapshot);
  EXPECT_EQ("A\n\nMotion:\nM", d.prompt);
  expectBound(d);

  VideoPromptSnapshot unbound;
  unbound.prompt = "Q";
  unbound.direction = VideoDirection("R");
  d.setPromptSnapshot(unbound);
  EXPECT_EQ("Q", d.prompt);
  EXPECT_FALSE(d.direction);
}

}  // namespace
