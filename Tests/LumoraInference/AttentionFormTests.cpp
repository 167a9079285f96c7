// Attention over the key-value cache: the one-row decode forms against the general form, the
// choice of form, the decode scratch they keep, and the layer's attention primitive against
// the encoder's kernels.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "EncoderTesting.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextKVCache.h"
#include "LumoraMetal/Metal4CommitReport.h"

namespace {

using EncoderTesting::readBF16;
using LumoraInference::LumoraTextEncoder;
using LumoraInference::LumoraTextEncoderError;
using LumoraInference::LumoraTextExecutionProfile;
using LumoraInference::LumoraTextKVCache;
using Environment = LumoraInference::LumoraTextExecutionFlags::Environment;
using TestFixtures::normalisedMeanSquaredError;

// Four query heads sharing two key-value heads of 128.
constexpr std::int64_t kHeads = 4, kKeyValueHeads = 2, kMaxKeys = 200;

std::vector<float> randomValues(std::size_t count, unsigned seed, float low, float high) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<float> values(count);
  for (auto& value : values) value = uniform(random);
  return values;
}

void fill(const std::shared_ptr<mtl::Buffer>& buffer, const std::vector<float>& values) {
  auto* out = static_cast<std::uint16_t*>(buffer->contents());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = TestFixtures::bf16Bits(values[i]);
}

class AttentionForms : public EncoderTesting::EncoderFixture {
 protected:
  std::shared_ptr<LumoraTextEncoder> encoderWith(const Environment& environment,
                                                 mtl::PrimitiveImplementation implementation =
                                                     mtl::PrimitiveImplementation::kernel,
                                                 std::int64_t headDimension = 128) {
    auto text = makeEncoder(environment,
                            LumoraTextExecutionProfile(1, 64, 96, kHeads, kKeyValueHeads, headDimension, 100, {1}, true));
    text->setAttentionImplementation(implementation);
    return text;
  }

  // A one-layer cache full of random keys and values.
  std::shared_ptr<LumoraTextKVCache> filledCache(std::int64_t maxTokens = kMaxKeys) {
    auto cache = std::make_shared<LumoraTextKVCache>(TestSupport::gpuDevice(), 1, kKeyValueHeads * 128, maxTokens);
    const auto count = static_cast<std::size_t>(maxTokens * kKeyValueHeads * 128);
    fill(cache->keyBuffers()[0], randomValues(count, 3, -2.0f, 2.0f));
    fill(cache->valueBuffers()[0], randomValues(count, 4, -1.0f, 1.0f));
    return cache;
  }

  // The attention of `rows` query rows at `position` through `text`, read back.
  std::vector<float> attend(LumoraTextEncoder& text, const LumoraTextKVCache& cache,
                            const std::shared_ptr<mtl::Buffer>& query, std::int64_t rows, std::int64_t position) {
    auto output = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(rows * kHeads * 128), 7.0f));
    auto operations = text.cachedAttentionOperations(query, output, 0, rows, position, cache);
    EncoderTesting::runtime()->commit(std::move(operations), "text.attention-form-test");
    return readBF16(output, static_cast<std::size_t>(rows * kHeads * 128));
  }

  static std::vector<std::string> functions(const std::vector<LumoraMetal::Metal4DispatchOperation>& operations) {
    std::vector<std::string> names;
    for (const auto& operation : operations) {
      names.push_back(operation.isPrimitive()
                          ? "primitive"
                          : EncoderTesting::kernels()->functionName(operation.pipeline.get()).value_or("?"));
    }
    return names;
  }
};

const Environment kSplit{{"LUMORA_ATTENTION_SPLIT", "1"}};
const Environment kWide{{"LUMORA_ATTENTION_WIDE", "1"}};
const Environment kChunk{{"LUMORA_ATTENTION_CHUNK", "1"}};

// One key, keys that fill whole chunks and blocks, one past them, and the most the test cache holds.
TEST_F(AttentionForms, DecodeFormsEqualTheGeneralForm) {
  auto cache = filledCache();
  auto query = EncoderTesting::bf16Buffer(randomValues(kHeads * 128, 5, -2.0f, 2.0f));
  auto general = encoderWith({});
  struct Form {
    const char* name;
    Environment environment;
    double tolerance;  // the split form keeps its scores as half floats
  };
  const std::vector<Form> forms{{"split", kSplit, 1e-5}, {"wide", kWide, 1e-6}, {"chunked", kChunk, 1e-6}};
  for (std::int64_t position : std::vector<std::int64_t>{0, 31, 63, 64, 127, 128, 150, kMaxKeys - 1}) {
    const auto want = attend(*general, *cache, query, 1, position);
    for (const auto& form : forms) {
      auto text = encoderWith(form.environment);
      EXPECT_LT(normalisedMeanSquaredError(attend(*text, *cache, query, 1, position), want), form.tolerance)
          << form.name << " at position " << position;
    }
  }
}

// The layer's attention primitive (where the device runs native kernels) against the kernels,
// for decode rows and for several rows appended to a filled cache.
TEST_F(AttentionForms, ThePrimitiveEqualsTheKernels) {
  if (!TestSupport::runsNativePrimitives(*TestSupport::gpuDevice())) GTEST_SKIP() << "no native primitives";
  auto cache = filledCache();
  auto kernels = encoderWith({});
  auto primitive = encoderWith({}, mtl::PrimitiveImplementation::automatic);
  struct Case {
    std::int64_t rows, position;
  };
  for (const auto& c : std::vector<Case>{{1, 0}, {1, 77}, {5, 40}, {3, kMaxKeys - 3}}) {
    auto query = EncoderTesting::bf16Buffer(randomValues(static_cast<std::size_t>(c.rows * kHeads * 128), 6, -2.0f, 2.0f));
    auto operations = primitive->cachedAttentionOperations(query, query, 0, c.rows, c.position, *cache);
    EXPECT_EQ(functions(operations), std::vector<std::string>{"primitive"});
    EXPECT_LT(normalisedMeanSquaredError(attend(*primitive, *cache, query, c.rows, c.position),
                                         attend(*kernels, *cache, query, c.rows, c.position)),
              1e-4)
        << c.rows << " rows at " << c.position;
  }
  // The primitive serves every decode form.
  auto flagged = encoderWith(kSplit, mtl::PrimitiveImplementation::automatic);
  auto query = EncoderTesting::bf16Buffer(std::vector<float>(kHeads * 128, 0.5f));
  EXPECT_EQ(functions(flagged->cachedAttentionOperations(query, query, 0, 1, 9, *cache)),
            std::vector<std::string>{"primitive"});
}

TEST_F(AttentionForms, FlagsChooseTheFormOfOneDecodeRow) {
  auto cache = filledCache();
  auto query = EncoderTesting::bf16Buffer(std::vector<float>(3 * kHeads * 128, 0.5f));
  using Groups = std::vector<std::array<std::int64_t, 3>>;
  struct Case {
    const char* name;
    Environment environment;
    std::int64_t rows, position, headDimension;
    std::vector<std::string> functions;
    Groups threadgroups;
  };
  const std::vector<Case> cases{
      {"no flag", {}, 1, 40, 128, {"lumora_causal_gqa_attention_bf16"}, {{1, kHeads, 1}}},
      {"split at position 0", kSplit, 1, 0, 128,
       {"lumora_decode_attention_scores_bf16", "lumora_decode_attention_pv_bf16"}, {{1, kHeads, 1}, {4, kHeads, 1}}},
      {"split over 41 keys", kSplit, 1, 40, 128,
       {"lumora_decode_attention_scores_bf16", "lumora_decode_attention_pv_bf16"}, {{2, kHeads, 1}, {4, kHeads, 1}}},
      {"wide", kWide, 1, 40, 128, {"lumora_causal_gqa_attention_wide_bf16"}, {{1, kHeads, 1}}},
      {"chunked over 65 keys", kChunk, 1, 64, 128,
       {"lumora_decode_attention_chunk_bf16", "lumora_decode_attention_combine_bf16"}, {{2, kHeads, 1}, {kHeads, 1, 1}}},
      {"all three flags take the split form",
       {{"LUMORA_ATTENTION_SPLIT", "1"}, {"LUMORA_ATTENTION_WIDE", "1"}, {"LUMORA_ATTENTION_CHUNK", "1"}}, 1, 0, 128,
       {"lumora_decode_attention_scores_bf16", "lumora_decode_attention_pv_bf16"}, {{1, kHeads, 1}, {4, kHeads, 1}}},
      {"wide and chunked take the wide form",
       {{"LUMORA_ATTENTION_WIDE", "1"}, {"LUMORA_ATTENTION_CHUNK", "1"}}, 1, 0, 128,
       {"lumora_causal_gqa_attention_wide_bf16"}, {{1, kHeads, 1}}},
      {"several rows keep the general form", kSplit, 3, 40, 128, {"lumora_causal_gqa_attention_bf16"},
       {{3, kHeads, 1}}},
      {"head width 64 keeps the general form", kSplit, 1, 40, 64, {"lumora_causal_gqa_attention_bf16"},
       {{1, kHeads, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encoderWith(c.environment, mtl::PrimitiveImplementation::kernel, c.headDimension);
    auto operations = text->cachedAttentionOperations(query, query, 0, c.rows, c.position, *cache);
    EXPECT_EQ(functions(operations), c.functions);
    Groups groups;
    for (const auto& operation : operations) {
      groups.push_back({operation.threadgroups.width, operation.threadgroups.height, operation.threadgroups.depth});
      EXPECT_TRUE(operation.barrierBefore);
      EXPECT_TRUE(operation.executionOnlyBarrier);
    }
    EXPECT_EQ(groups, c.threadgroups);
  }
}

TEST_F(AttentionForms, DecodeStepsReuseTheLayersScratchAndRecords) {
  auto cache = filledCache();
  auto query = EncoderTesting::bf16Buffer(std::vector<float>(kHeads * 128, 0.5f));
  struct Case {
    const char* name;
    Environment environment;
    const char* scratchKey;
    std::int64_t scratchBytes;
    const char* scratchLabel;
    const char* record;
  };
  const std::vector<Case> cases{
      {"split", kSplit, "text.attention.scores.layer0", kHeads * 8192 * 2, "text.attention.scores",
       "text.parameters.decode-attention-split.layer0"},
      {"chunked", kChunk, "text.attention.partials.layer0", kHeads * 128 * 130 * 4, "text.attention.partials",
       "text.parameters.decode-attention-partials.layer0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encoderWith(c.environment);
    auto first = text->cachedAttentionOperations(query, query, 0, 1, 10, *cache);
    auto scratch = text->keptScratchBuffer(c.scratchKey);
    auto record = text->keptParametersBuffer(c.record);
    ASSERT_TRUE(scratch);
    ASSERT_TRUE(record);
    EXPECT_EQ(static_cast<std::int64_t>(scratch->length()), c.scratchBytes);
    EXPECT_EQ(scratch->label(), c.scratchLabel);
    // The next step rewrites the record in place: 12 keys now.
    auto second = text->cachedAttentionOperations(query, query, 0, 1, 11, *cache);
    EXPECT_EQ(text->keptScratchBuffer(c.scratchKey), scratch);
    EXPECT_EQ(text->keptParametersBuffer(c.record), record);
    EXPECT_EQ(static_cast<const std::uint32_t*>(record->contents())[0], 12u);
  }
}

TEST_F(AttentionForms, KeyCountAndHeadWidthLimits) {
  // 8192 keys pass and 8193 are refused, in every form and on the primitive.
  auto cache = filledCache(8192);
  auto query = EncoderTesting::bf16Buffer(std::vector<float>(kHeads * 128, 0.5f));
  std::vector<std::pair<Environment, mtl::PrimitiveImplementation>> setups{
      {{}, mtl::PrimitiveImplementation::kernel},
      {kSplit, mtl::PrimitiveImplementation::kernel},
      {kWide, mtl::PrimitiveImplementation::kernel},
      {kChunk, mtl::PrimitiveImplementation::kernel}};
  if (TestSupport::runsNativePrimitives(*TestSupport::gpuDevice())) {
    setups.push_back({{}, mtl::PrimitiveImplementation::automatic});
  }
  for (const auto& [environment, implementation] : setups) {
    auto text = encoderWith(environment, implementation);
    EXPECT_FALSE(text->cachedAttentionOperations(query, query, 0, 1, 8191, *cache).empty());
    auto refused = EncoderTesting::errorOf<LumoraTextEncoderError>(
        [&] { text->cachedAttentionOperations(query, query, 0, 1, 8192, *cache); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, LumoraTextEncoderError::attentionKeyCountTooLong(8193, 8192));
  }
  auto odd = encoderWith({}, mtl::PrimitiveImplementation::kernel, 96);
  auto refused = EncoderTesting::errorOf<LumoraTextEncoderError>(
      [&] { odd->cachedAttentionOperations(query, query, 0, 1, 3, *cache); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, LumoraTextEncoderError::unsupportedHeadDimension(96, 128));
}

}  // namespace
