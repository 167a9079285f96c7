#include <gtest/gtest.h>

#include <functional>

#include "LumoraInference/GlintraImageHeadRowPlan.h"
#include "Support/ErrorPrinting.h"

namespace LumoraInference {
namespace {

using Role = GlintraImageHeadRowPlan::Role;

// The checking initialiser's arguments for a prompt of `n` attended rows (three prefix rows, one
// suffix row) fed by `valid` student rows.
struct Inputs {
  std::vector<Role> roles;
  std::vector<std::int64_t> ids, mask, positions, studentRows;
  std::int64_t valid = 0, physical = 0, untruncated = 0;

  Inputs(std::int64_t n, std::int64_t validRows, std::int64_t untruncatedTokens) {
    valid = validRows;
    untruncated = untruncatedTokens;
    physical = valid + (512 - n);
    for (std::int64_t i = 0; i < 512; ++i) {
      roles.push_back(i < 3 ? Role::prefix : i < n - 1 ? Role::prompt : i < n ? Role::suffix : Role::padding);
      ids.push_back(i < n ? 1000 + i : 151643);
      mask.push_back(i < n ? 1 : 0);
      positions.push_back(i);
      studentRows.push_back(i < n ? std::min(i * valid / n, valid - 1) : valid + (i - n));
    }
    if (untruncated <= 512) studentRows[n - 1] = valid - 1;
  }
  GlintraImageHeadRowPlan plan() const {
    return GlintraImageHeadRowPlan(roles, ids, mask, positions, studentRows, valid, physical, untruncated);
  }
};

std::string failure(const Inputs& in) {
  try {
    in.plan();
  } catch (const GlintraImageHeadError& error) {
    return error.reason();
  }
  return "<no error>";
}

TEST(GlintraImageHeadRowPlan, AcceptsFullTruncatedAndPaddedPrompts) {
  const auto padded = Inputs(40, 30, 40).plan();
  EXPECT_EQ(padded.teacherValidRows(), 40);
  EXPECT_FALSE(padded.isTeacherTruncated());
  const auto full = Inputs(512, 600, 512).plan();
  EXPECT_EQ(full.studentPhysicalRows, full.studentValidRows);
  const auto truncated = Inputs(512, 300, 700);
  EXPECT_TRUE(truncated.plan().isTeacherTruncated());
  Inputs early = truncated;
  early.studentRows[511] = 250;  // a truncated prompt may close before the last student row
  for (int i = 400; i < 511; ++i) early.studentRows[i] = std::min<std::int64_t>(early.studentRows[i], 250);
  EXPECT_NO_THROW(early.plan());
}

TEST(GlintraImageHeadRowPlan, EachInvariantHasItsSentence) {
  struct Case {
    const char* what;
    std::function<void(Inputs&)> change;
    std::string message;
  };
  const std::string shape = "Row plan must carry exactly 512 rows, physical positions and a 0/1 mask";
  const std::string padding = "Teacher mask must be right padding that matches the untruncated token count";
  const std::vector<Case> cases = {
      {"short", [](Inputs& in) { in.ids.pop_back(); }, shape},
      {"position", [](Inputs& in) { in.positions[7] = 8; }, shape},
      {"mask 2", [](Inputs& in) { in.mask[3] = 2; }, shape},
      {"mask -1", [](Inputs& in) { in.mask[3] = -1; }, shape},
      {"hole", [](Inputs& in) { in.mask[5] = 0; in.mask[45] = 1; }, padding},
      {"untruncated", [](Inputs& in) { in.untruncated = 41; }, padding},
      {"row 0 padding", [](Inputs& in) { in.roles[0] = Role::padding; },
       "Row roles must be contiguous prefix, prompt, suffix, padding (row 0)"},
      {"row 0 token", [](Inputs& in) { in.ids[0] = -1; }, "Teacher token identity is invalid at row 0"},
      {"prompt after suffix", [](Inputs& in) { in.roles[37] = Role::suffix; },
       "Row roles must be contiguous prefix, prompt, suffix, padding (row 38)"},
      {"pad token", [](Inputs& in) { in.ids[100] = 7; }, "Teacher token identity is invalid at row 100"},
      {"vocabulary", [](Inputs& in) { in.ids[10] = 151936; }, "Teacher token identity is invalid at row 10"},
      {"no prompt", [](Inputs& in) { for (int i = 3; i < 39; ++i) in.roles[i] = Role::prefix; },
       "Row plan lacks the template prefix (sink row 0) or prompt rows"},
      {"physical", [](Inputs& in) { in.physical += 1; },
       "Student physical rows must be valid rows plus one evaluated pad per teacher pad"},
      {"decreasing", [](Inputs& in) { in.studentRows[20] = in.studentRows[19] - 1; in.studentRows[19] += 1; },
       "Student end alignment must be nondecreasing within valid rows (row 20)"},
      {"closing", [](Inputs& in) { in.studentRows[39] = 28; }, "Untruncated grid must close on the last student token"},
      {"pad map", [](Inputs& in) { std::swap(in.studentRows[100], in.studentRows[101]); },
       "Teacher pad row 100 must map to its evaluated student pad query"},
  };
  for (const auto& c : cases) {
    Inputs in(40, 30, 40);
    c.change(in);
    EXPECT_EQ(failure(in), c.message) << c.what;
  }
}

TEST(GlintraImageHeadRowPlan, StructuralKeysAndTheirIndices) {
  const auto plan = Inputs(40, 30, 40).plan();
  const auto keys = plan.structuralKeys();
  EXPECT_EQ(keys[0], "prefix:0:1000");
  EXPECT_EQ(keys[2], "prefix:2:1002");
  EXPECT_EQ(keys[3], "prompt");
  EXPECT_EQ(keys[38], "prompt");
  EXPECT_EQ(keys[39], "suffix:0:1039");
  EXPECT_EQ(keys[40], "padding:151643");
  EXPECT_EQ(keys[511], "padding:151643");
  const std::vector<std::string> fitted = {"padding:151643", "prefix:0:1000", "prefix:1:1001", "prefix:2:1002",
                                           "prompt", "suffix:0:1039"};
  const auto indices = plan.structuralKeyIndices(fitted);
  EXPECT_EQ(indices[0], 1u);
  EXPECT_EQ(indices[3], 4u);
  EXPECT_EQ(indices[39], 5u);
  EXPECT_EQ(indices[511], 0u);
  auto lacking = fitted;
  lacking.erase(lacking.begin() + 4);
  try {
    plan.structuralKeyIndices(lacking);
    FAIL();
  } catch (const GlintraImageHeadError& error) {
    EXPECT_EQ(error.reason(), "Structural key prompt at row 3 is absent from the fitted head");
  }
}

TEST(GlintraImageHeadRowPlan, BuildsFromATeacherGrid) {
  // "ab cd" rendered; teacher rows cover "a", "b", " ", "cd", student tokens "ab", " cd".
  LumoraTokenizer::FluxKlein4BPromptGrid grid;
  grid.rendered = "ab cd";
  grid.normalizedPrompt = "b c";
  grid.promptBytes = {1, 4};
  grid.spans = {LumoraTokenizer::ByteRange{0, 1}, LumoraTokenizer::ByteRange{1, 2}, LumoraTokenizer::ByteRange{2, 3},
                LumoraTokenizer::ByteRange{3, 5}};
  grid.spans.resize(512);
  for (std::int64_t i = 0; i < 512; ++i) {
    grid.encoding.inputIDs.push_back(i < 4 ? 10 + i : 151643);
    grid.encoding.attentionMask.push_back(i < 4 ? 1 : 0);
    grid.encoding.positionIDs.push_back(i);
  }
  grid.encoding.untruncatedTokenCount = 4;
  const auto plan = GlintraImageHeadRowPlan::fromGrid(grid, {std::vector<std::int64_t>{0, 2}, std::vector<std::int64_t>{2, 5}},
                                                      2, 2 + 508);
  EXPECT_EQ(plan.roles[0], Role::prefix);
  EXPECT_EQ(plan.roles[1], Role::prompt);
  EXPECT_EQ(plan.studentRows[3], 1);
  EXPECT_EQ(plan.studentRows[4], 2);
  EXPECT_EQ(plan.studentRows[511], 509);
}

}  // namespace
}  // namespace LumoraInference
