// Token input preparation: every rejection with its numbers, in the order the checks run.
#include "EncoderTesting.h"
#include "LumoraInference/LumoraTextEncoderError.h"

namespace {

using namespace LumoraInference;
using E = LumoraTextEncoderError;
using Ints = std::vector<std::int64_t>;
using Words = std::vector<std::uint32_t>;

class TokenInputs : public EncoderTesting::EncoderFixture {};

TEST_F(TokenInputs, RejectionsCarryTheOffendingNumbers) {
  auto encoder = makeEncoder({}, EncoderTesting::smallProfile(100), 512);
  struct Case {
    const char* name;
    Ints tokens;
    std::optional<Ints> mask;
    std::optional<Ints> positions;
    std::int64_t offset;
    E expected;
  };
  const Case cases[] = {
      {"no tokens, even with a mask and positions", {}, Ints{}, Ints{}, 0, E::emptyTokenSequence()},
      {"one token over the ceiling", Ints(13, 1), std::nullopt, std::nullopt, 500, E::tokenSequenceTooLong(513, 512)},
      {"the vocabulary size itself", {1, 100}, std::nullopt, std::nullopt, 0, E::tokenOutOfVocabulary(1, 100)},
      {"a negative token", {-3}, std::nullopt, std::nullopt, 0, E::tokenOutOfVocabulary(0, -3)},
      {"a bad token before a bad mask", {1, 2, 100}, Ints{1, 1}, std::nullopt, 0, E::tokenOutOfVocabulary(2, 100)},
      {"a short mask", {1, 2, 3}, Ints{1, 1}, std::nullopt, 0, E::attentionMaskCountMismatch(3, 2)},
      {"a long position list", {1, 2}, std::nullopt, Ints{0, 1, 2}, 0, E::positionIDCountMismatch(2, 3)},
      {"a negative position", {1, 2}, std::nullopt, Ints{0, -1}, 0, E::invalidPositionID(1, -1)},
      {"a position past 32 bits", {1}, std::nullopt, Ints{4294967296}, 0, E::invalidPositionID(0, 4294967296)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = EncoderTesting::errorOf<E>([&] { encoder->preparedInputs(c.tokens, c.mask, c.positions, c.offset); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected);
  }
}

TEST_F(TokenInputs, ConvertsMasksAndPositions) {
  auto encoder = makeEncoder({}, EncoderTesting::smallProfile(100), 512);
  auto prepared = encoder->preparedInputs(Ints{5, 99, 0}, Ints{1, 0, 5}, std::nullopt, 7);
  EXPECT_EQ(prepared, (LumoraTextPreparedInputs{Words{5, 99, 0}, Words{1, 0, 1}, Words{7, 8, 9}, 3, 7}));

  auto given = encoder->preparedInputs(Ints{1, 2}, std::nullopt, Ints{4294967295, 3}, 0);
  EXPECT_EQ(given.maskWords, (Words{1, 1}));
  EXPECT_EQ(given.positionWords, (Words{4294967295u, 3}));

  // Exactly at the ceiling passes.
  EXPECT_EQ(encoder->preparedInputs(Ints(12, 1), std::nullopt, std::nullopt, 500).tokenCount, 12);
}

}  // namespace
