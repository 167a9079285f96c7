// Scratch, constant and parameter buffers: fresh per call, or kept by key or label and handed
// back (rewritten in place) while large enough; refusals leave the dictionaries as they were.
#include "EncoderTesting.h"
#include "LumoraInference/LumoraInferenceBufferError.h"

namespace {

using namespace LumoraInference;
using EncoderTesting::errorOf;

class EncoderBuffers : public EncoderTesting::EncoderFixture {};

TEST_F(EncoderBuffers, ReusedScratchGrowsButNeverShrinks) {
  auto encoder = makeEncoder();
  auto first = encoder->scratchBuffer("text.stream.a", 4096, "text.stream.a", true);
  EXPECT_EQ(first->length(), 4096u);
  EXPECT_EQ(first->label(), "text.stream.a");
  EXPECT_EQ(encoder->scratchBuffer("text.stream.a", 1024, "other label", true), first);
  EXPECT_EQ(first->label(), "text.stream.a");

  auto larger = encoder->scratchBuffer("text.stream.a", 8192, "text.stream.a", true);
  EXPECT_NE(larger, first);
  EXPECT_EQ(larger->length(), 8192u);
  EXPECT_EQ(encoder->scratchBuffer("text.stream.a", 4096, "text.stream.a", true), larger);
  EXPECT_EQ(encoder->keptScratchBuffer("text.stream.a"), larger);

  encoder->releaseCaches();
  EXPECT_EQ(encoder->keptScratchCount(), 0u);
  EXPECT_NE(encoder->scratchBuffer("text.stream.a", 4096, "text.stream.a", true), larger);
}

TEST_F(EncoderBuffers, FreshScratchLeavesTheDictionaryAlone) {
  auto encoder = makeEncoder();
  auto a = encoder->scratchBuffer("k", 256, "text.k", false);
  auto b = encoder->scratchBuffer("k", 256, "text.k", false);
  EXPECT_NE(a, b);
  EXPECT_EQ(encoder->keptScratchCount(), 0u);
}

TEST_F(EncoderBuffers, RefusedScratchReportsBytesAndLabelAndKeepsTheOldEntry) {
  auto encoder = makeEncoder();
  auto kept = encoder->scratchBuffer("k", 256, "text.k", true);
  const auto tooLarge = static_cast<std::int64_t>(TestSupport::gpuDevice()->maxBufferLength()) + 1;
  for (bool reuse : {false, true}) {
    auto error = errorOf<LumoraInferenceBufferError>([&] { encoder->scratchBuffer("k", tooLarge, "text.big", reuse); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LumoraInferenceBufferError::allocationFailed(tooLarge, "text.big"));
  }
  EXPECT_EQ(encoder->keptScratchBuffer("k"), kept);
}

TEST_F(EncoderBuffers, ReusedConstantsAreRewrittenInPlace) {
  auto encoder = makeEncoder();
  const std::uint32_t first[] = {1, 2, 9};
  auto buffer = encoder->constantBuffer("text.tokens", std::span<const std::uint32_t>(first), "text.tokens", true);
  EXPECT_EQ(buffer->length(), 12u);
  const std::uint32_t second[] = {3, 4};
  EXPECT_EQ(encoder->constantBuffer("text.tokens", std::span<const std::uint32_t>(second), "text.tokens", true), buffer);
  const auto* words = static_cast<const std::uint32_t*>(buffer->contents());
  EXPECT_EQ((std::vector<std::uint32_t>{words[0], words[1], words[2]}), (std::vector<std::uint32_t>{3, 4, 9}));

  // Floats are stored as their bits; a fresh constant does not touch the dictionary.
  const float epsilon[] = {1e-6f};
  auto fresh = encoder->constantBuffer("text.epsilon", std::span<const float>(epsilon), "text.epsilon", false);
  EXPECT_EQ(EncoderTesting::bytesOf(fresh, 4), (std::vector<std::uint8_t>{0xBD, 0x37, 0x86, 0x35}));
  EXPECT_EQ(encoder->keptScratchCount(), 1u);
}

TEST_F(EncoderBuffers, ReusedParameterRecordsKeepTheirBufferAndLabel) {
  auto encoder = makeEncoder();
  auto first = encoder->parametersBuffer("text.parameters.hidden", LumoraLinearParameters{1, 64, 0, 0}, true);
  auto second = encoder->parametersBuffer("text.parameters.hidden", LumoraLinearParameters{7, 64, 0, 0}, true);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->label(), "text.parameters.hidden");
  EXPECT_EQ(EncoderTesting::bytesOf(second, 16),
            (std::vector<std::uint8_t>{7, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The caller may hold the lock itself and use the cached form.
  {
    std::unique_lock held(encoder->decodeScratchLock());
    EXPECT_EQ(encoder->parametersBuffer("text.parameters.hidden", LumoraLinearParameters{9, 64, 0, 0}, held), first);
  }
  EXPECT_EQ(static_cast<const std::uint32_t*>(first->contents())[0], 9u);

  // A larger record under the same label replaces the buffer.
  auto larger = encoder->parametersBuffer("text.parameters.hidden", LumoraCausalAttentionParameters{1, 2, 3, 4, 128, 5, 0.5f, 1}, true);
  EXPECT_NE(larger, first);
  EXPECT_EQ(larger->length(), 32u);
  EXPECT_EQ(encoder->keptParametersBuffer("text.parameters.hidden"), larger);
}

TEST_F(EncoderBuffers, FreshParameterRecordsAreDistinct) {
  auto encoder = makeEncoder();
  auto a = encoder->parametersBuffer("text.linear.5x8x8", LumoraLinearParameters{5, 8, 8, 0}, false);
  auto b = encoder->parametersBuffer("text.linear.5x8x8", LumoraLinearParameters{5, 8, 8, 0}, false);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->length(), 16u);
  EXPECT_EQ(encoder->keptParametersCount(), 0u);

  const LumoraTailParameters tails[] = {{1, 2, 1}, {3, 4, 0}};
  auto array = encoder->parametersBuffer("text.tails", std::span<const LumoraTailParameters>(tails));
  EXPECT_EQ(array->length(), 24u);
  const std::uint32_t indices[] = {5, 6};
  auto list = encoder->parametersBuffer("text.indices", std::span<const std::uint32_t>(indices));
  EXPECT_EQ(EncoderTesting::bytesOf(list, 8), (std::vector<std::uint8_t>{5, 0, 0, 0, 6, 0, 0, 0}));
}

TEST_F(EncoderBuffers, ARefusedParameterBufferLeavesTheCachedOneInPlace) {
  auto encoder = makeEncoder();
  auto kept = encoder->parametersBuffer("text.parameters.tail", LumoraTailParameters{1, 64, 1}, true);
  encoder->setAllocationRefusalForTesting([](std::int64_t bytes, const std::string&) { return bytes == 32; });
  auto error = errorOf<LumoraInferenceBufferError>([&] {
    encoder->parametersBuffer("text.parameters.tail", LumoraAttentionParameters{}, true);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraInferenceBufferError::allocationFailed(32, "text.parameters.tail"));
  EXPECT_EQ(encoder->keptParametersBuffer("text.parameters.tail"), kept);
  EXPECT_EQ(static_cast<const std::uint32_t*>(kept->contents())[1], 64u);
  // The lock was released: the encoder still serves.
  EXPECT_EQ(encoder->parametersBuffer("text.parameters.tail", LumoraTailParameters{1, 32, 1}, true), kept);
}

TEST_F(EncoderBuffers, ReleasingCachesEmptiesBothDictionariesAndEvictsTheArchive) {
  write({TestFixtures::encodeRaw("model.norm.weight", SafeTensorsKit::SafeTensorDType::bf16, {64},
                                 std::vector<float>(64, 1.0f))});
  auto encoder = makeEncoder();
  auto norm = encoder->rawWeightBuffer("model.norm.weight");
  encoder->parametersBuffer("p", LumoraLinearParameters{}, true);
  encoder->scratchBuffer("s", 64, "s", true);
  encoder->releaseCaches();
  EXPECT_EQ(encoder->keptParametersCount(), 0u);
  EXPECT_EQ(encoder->keptScratchCount(), 0u);
  EXPECT_EQ(archive->residentBufferCount(), 0);
  EXPECT_NE(encoder->rawWeightBuffer("model.norm.weight"), norm);
}

TEST_F(EncoderBuffers, FlagsAreReadOnceAndReloadedOnRequest) {
  auto encoder = makeEncoder({{"LUMORA_DECODE_GEMV", "quad"}});
  EXPECT_EQ(encoder->flags().decodeGemvMode, "quad");
  encoder->reloadFlags({{"LUMORA_HOST_CACHE", "0"}});
  EXPECT_EQ(encoder->flags().decodeGemvMode, "packed");
  EXPECT_FALSE(encoder->flags().hostCacheEnabled);
}

TEST_F(EncoderBuffers, DescriptionAndConstruction) {
  auto encoder = makeEncoder({}, LumoraTextExecutionProfile::layers28Hidden1024());
  EXPECT_EQ(encoder->description(), "NativeText layers=28 hidden=1024 heads=16/8");
  EXPECT_FALSE(encoder->lastPassMetrics());
  encoder->setLastRunMetrics(LumoraTextRunMetrics{2.0, 1.0, 3, 1, 3, 4, 0, false});
  EXPECT_EQ(encoder->lastPassMetrics(), (LumoraTextPassMetrics{2.0, 1.0, 3, 1}));
}

class EncoderConstructionDeathTest : public EncoderTesting::EncoderFixture {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EncoderConstructionDeathTest, AZeroTokenCeilingStopsTheProgram) {
  EXPECT_DEATH(makeEncoder({}, std::nullopt, 0), "maximum token count");
}

}  // namespace
