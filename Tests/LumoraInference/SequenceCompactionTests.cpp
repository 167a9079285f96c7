// Removing masked rows from host hidden states and putting them back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "LumoraInference/TextSequenceCompaction.h"

namespace {

using LumoraInference::TextSequenceCompaction;
using LumoraInference::TextSequenceCompactionError;

TEST(TextSequenceCompaction, KeepsTheRowsMarkedOneAndExpandsThemBack) {
  const std::vector<float> rows{1, 2, 3, 4, 5, 6};
  const std::vector<std::int64_t> mask{1, 0, 1};
  TextSequenceCompaction compacted(rows, 3, 2, mask);
  EXPECT_EQ(compacted.rows, (std::vector<float>{1, 2, 5, 6}));
  EXPECT_EQ(compacted.originalIndex, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(compacted.tokenCount, 3);
  EXPECT_EQ(compacted.hiddenSize, 2);
  EXPECT_EQ(compacted.keptCount(), 2);
  EXPECT_EQ(compacted.expandedRows(), (std::vector<float>{1, 2, 0, 0, 5, 6}));

  // Any value other than 1 drops the row.
  const std::vector<std::int64_t> two{1, 2};
  TextSequenceCompaction first(std::vector<float>{7, 8}, 2, 1, two);
  EXPECT_EQ(first.originalIndex, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(first.rows, (std::vector<float>{7}));
  EXPECT_EQ(first, TextSequenceCompaction(std::vector<float>{7, 9}, 2, 1, std::vector<std::int64_t>{1, 0}));
  EXPECT_FALSE(first == compacted);
}

TEST(TextSequenceCompaction, RefusesBadInputInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> rows;
    std::int64_t tokens, hidden;
    std::vector<std::int64_t> mask;
    TextSequenceCompactionError expected;
  };
  const std::vector<Case> cases{
      {"zero hidden size before the mask", {}, 2, 0, {1}, TextSequenceCompactionError::emptySequence()},
      {"no tokens", {}, 0, 4, {}, TextSequenceCompactionError::emptySequence()},
      {"mask too short", {1, 2}, 2, 1, {1}, TextSequenceCompactionError::attentionMaskCountMismatch(2, 1)},
      {"overflowing shape", {1, 2}, 2, std::numeric_limits<std::int64_t>::max(), {1, 1},
       TextSequenceCompactionError::invalidShape()},
      {"rows too short", {1, 2, 3}, 2, 2, {1, 1}, TextSequenceCompactionError::rowDataCountMismatch(4, 3)},
      {"NaN in a masked-out row", {1, 2, nan, 4}, 2, 2, {1, 0}, TextSequenceCompactionError::nonFiniteValue(2)},
      {"infinity", {inf, 2}, 2, 1, {1, 1}, TextSequenceCompactionError::nonFiniteValue(0)},
      {"all rows masked", {1, 2}, 2, 1, {0, 0}, TextSequenceCompactionError::allRowsInvalid()},
  };
  for (const auto& c : cases) {
    std::optional<TextSequenceCompactionError> caught;
    try {
      TextSequenceCompaction(c.rows, c.tokens, c.hidden, c.mask);
    } catch (const TextSequenceCompactionError& error) {
      caught = error;
    }
    ASSERT_TRUE(caught) << c.name;
    EXPECT_EQ(*caught, c.expected) << c.name;
    EXPECT_STREQ(caught->what(), c.expected.what()) << c.name;
  }
  EXPECT_STREQ(TextSequenceCompactionError::attentionMaskCountMismatch(3, 2).what(),
               "The attention mask has 2 entries for 3 tokens.");
}

}  // namespace
