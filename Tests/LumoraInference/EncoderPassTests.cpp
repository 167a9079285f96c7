// The encoder pass on a tiny synthetic model against the plain C++ reference: prefill, taps,
// final norm, captures, masks, layer limits, the key-value cache, decoding and token selection.
#include <gtest/gtest.h>

#include <cstring>

#include "EncoderTesting.h"
#include "LumoraInference/LumoraInferenceBufferError.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextKVCache.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Support/Fixtures/TinyTextEncoder.h"

namespace {

using EncoderTesting::errorOf;
using EncoderTesting::readBF16;
using LumoraInference::LumoraTextEncoder;
using LumoraInference::LumoraTextEncoderError;
using LumoraInference::LumoraTextExecutionProfile;
using LumoraInference::LumoraTextKVCache;
using TestFixtures::normalisedMeanSquaredError;
using TestFixtures::TinyTextModel;

std::vector<std::int64_t> ones(std::size_t n) { return std::vector<std::int64_t>(n, 1); }
std::vector<std::int64_t> range(std::int64_t from, std::int64_t count) {
  std::vector<std::int64_t> values;
  for (std::int64_t i = 0; i < count; ++i) values.push_back(from + i);
  return values;
}
std::vector<float> rowsOf(const std::vector<float>& values, std::int64_t from, std::int64_t count,
                          std::int64_t width) {
  return {values.begin() + from * width, values.begin() + (from + count) * width};
}

class EncoderPassTest : public EncoderTesting::EncoderFixture {
 protected:
  void SetUp() override {
    model = TinyTextModel::make(17);
    write(model.encoded());
  }

  LumoraTextExecutionProfile profile(std::vector<std::int64_t> taps, bool finalNormalize) const {
    return LumoraTextExecutionProfile(model.layers, model.hidden, model.intermediate, model.heads, model.keyValueHeads,
                                      128, model.vocabulary, std::move(taps), finalNormalize);
  }

  std::shared_ptr<LumoraTextEncoder> encoder(bool referenceArithmetic, std::vector<std::int64_t> taps = {3},
                                             bool finalNormalize = true,
                                             LumoraInference::LumoraTextExecutionFlags::Environment environment = {}) {
    return std::make_shared<LumoraTextEncoder>(
        EncoderTesting::runtime(), EncoderTesting::kernels(), archive, profile(std::move(taps), finalNormalize),
        "model", "model.embed_tokens.weight", "model.norm.weight", model.theta, 512,
        LumoraInference::LumoraTextExecutionFlags(environment), referenceArithmetic, false);
  }

  // Greedy or seeded choice over the reference's logits, as the encoder chooses.
  static std::int64_t referenceChoice(const std::vector<float>& logits,
                                      const std::optional<LumoraInference::LumoraTextSamplingConfiguration>& sampling) {
    std::vector<std::uint16_t> bits;
    for (float v : logits) bits.push_back(TestFixtures::bf16Bits(v));
    return LumoraTextEncoder::selectToken(bits, {}, sampling, 1.0f);
  }

  void checkPrefills(const std::vector<struct PrefillCase>& cases);

  TinyTextModel model;
};

const std::vector<std::int64_t> kPrompt{5, 17, 3, 42, 9, 30, 11};

// One prefill per case, compared with the reference's taps or final-normalised rows.
struct PrefillCase {
  const char* name;
  std::vector<std::int64_t> taps;
  bool finalNormalize;
  std::vector<std::int64_t> mask;
  std::optional<std::int64_t> layerLimit;
};

void EncoderPassTest::checkPrefills(const std::vector<PrefillCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t layers = std::clamp<std::int64_t>(c.layerLimit.value_or(model.layers), 1, model.layers);
    const auto expected = TestFixtures::tinyTextForward(model, kPrompt, c.mask, range(0, 7), layers);
    // Attention as the device chooses (the layer's primitive where it runs native kernels) and
    // as the encoder's kernels.
    for (auto implementation : {mtl::PrimitiveImplementation::automatic, mtl::PrimitiveImplementation::kernel}) {
      SCOPED_TRACE(implementation == mtl::PrimitiveImplementation::kernel ? "kernels" : "automatic");
      auto text = encoder(true, c.taps, c.finalNormalize);
      text->setAttentionImplementation(implementation);
      LumoraTextEncoder::RunRequest request;
      request.attentionMask = c.mask;
      request.layerLimit = c.layerLimit;
      auto result = std::get<LumoraInference::LumoraTextEncoding>(text->run(kPrompt, request));
      const std::int64_t H = model.hidden, P = static_cast<std::int64_t>(c.taps.size());
      ASSERT_EQ(result.tokenCount, 7);
      ASSERT_EQ(result.hiddenSize, H * P);
      std::vector<float> want;
      if (c.finalNormalize) {
        want = expected.finalNormalized;
      } else {
        for (std::int64_t t = 0; t < 7; ++t) {
          for (auto tap : c.taps) {
            auto row = rowsOf(expected.layerOutputs[static_cast<std::size_t>(tap - 1)], t, 1, H);
            want.insert(want.end(), row.begin(), row.end());
          }
        }
      }
      // The reference rounds the attention scores to BF16 as the reference kernels do; the
      // layer's primitive keeps them in float, so its rows agree a little less closely.
      const double tolerance = implementation == mtl::PrimitiveImplementation::kernel ? 1e-4 : 3e-4;
      EXPECT_LT(normalisedMeanSquaredError(readBF16(result.buffer, want.size()), want), tolerance);
      ASSERT_TRUE(text->lastRunMetrics());
      EXPECT_EQ(text->lastRunMetrics()->commandBufferCount, 1);
      EXPECT_EQ(text->lastPassMetrics(), text->lastRunMetrics()->passMetrics());
    }
  }
}

TEST_F(EncoderPassTest, PrefillMatchesTheReferenceForTapsFinalNormAndMasks) {
  checkPrefills({
      {"final norm", {3}, true, ones(7), std::nullopt},
      {"two taps side by side", {1, 3}, false, ones(7), std::nullopt},
      {"masked keys, first row sees none", {1, 3}, false, {0, 1, 1, 0, 1, 1, 0}, std::nullopt},
  });
}

TEST_F(EncoderPassTest, PrefillMatchesTheReferenceUnderLayerLimits) {
  checkPrefills({
      {"layer limit 1", {1}, false, ones(7), 1},
      {"layer limit 0 runs one layer", {1}, false, ones(7), 0},
      {"layer limit above the layer count", {3}, true, ones(7), 9},
  });
}

// Layers after the last tap change nothing a taps-only pass returns, so it ends there; a pass
// that fills a cache runs every layer.
TEST_F(EncoderPassTest, ATapsOnlyPassEndsWithItsLastTapLayer) {
  auto operations = [&](std::vector<std::int64_t> taps, bool withCache) {
    auto text = encoder(false, std::move(taps), false);
    if (withCache) {
      text->encode(kPrompt, text->makeKVCache(16));
    } else {
      text->encode(kPrompt);
    }
    return text->lastRunMetrics()->operationCount;
  };
  const auto early = operations({1}, false), late = operations({model.layers}, false);
  EXPECT_LT(early, late);
  EXPECT_GT(operations({1}, true), late);
}

TEST_F(EncoderPassTest, CaptureRecordsEveryLayerAndTheProjectionInputs) {
  auto text = encoder(true);
  const auto expected = TestFixtures::tinyTextForward(model, kPrompt, ones(7), range(0, 7), model.layers);
  auto capture = text->captureActivations(kPrompt);
  const std::int64_t H = model.hidden, L = model.layers;
  ASSERT_EQ(capture.layerCount, L);
  ASSERT_EQ(capture.byteCount(), L * 7 * H * 2);
  const auto captured = readBF16(capture.captureBuffer, static_cast<std::size_t>(L * 7 * H));
  for (std::int64_t layer = 0; layer < L; ++layer) {
    std::vector<float> got;
    for (std::int64_t t = 0; t < 7; ++t) {
      got.insert(got.end(), captured.begin() + (t * L + layer) * H, captured.begin() + (t * L + layer + 1) * H);
    }
    EXPECT_LT(normalisedMeanSquaredError(got, expected.layerOutputs[static_cast<std::size_t>(layer)]), 1e-4)
        << "layer " << layer;
  }
  // Attention on the layer's primitive where the device runs native kernels: see the prefill tolerance.
  EXPECT_LT(normalisedMeanSquaredError(readBF16(capture.encoding.buffer, 7 * H), expected.finalNormalized), 3e-4);
  // Layer 1's post-attention input is the normalised sum; its MLP input buffer holds it.
  ASSERT_TRUE(capture.projectionInputs.count("layer1.mlp_input"));
  ASSERT_TRUE(capture.projectionInputs.count("layer2.intermediate"));
}

// prefill(n) then further tokens through the cache gives the rows of one pass over n + m, for
// one-token steps (fused and general preparation) and for a chunk of several tokens.
TEST_F(EncoderPassTest, PrefillThenDecodeEqualsOnePass) {
  const std::vector<std::int64_t> all{5, 17, 3, 42, 9, 30, 11, 2, 40};
  struct Case {
    const char* name;
    bool referenceArithmetic;
    LumoraInference::LumoraTextExecutionFlags::Environment environment;
    std::int64_t step;
    // The reference kernels round scores and probabilities to BF16; the cached attention keeps
    // them in float, so those steps agree less closely with the one-pass rows.
    double tolerance;
    mtl::PrimitiveImplementation attention = mtl::PrimitiveImplementation::automatic;
  };
  const auto kernels = mtl::PrimitiveImplementation::kernel;
  const std::vector<Case> cases{
      {"fused preparation", false, {}, 1, 1e-4},
      {"general preparation", false, {{"LUMORA_GLINTRA_FUSED_DECODE_PREPARE", "0"}}, 1, 1e-4},
      {"pair tail, reference kernels", true, {}, 1, 1e-3},
      {"chunks of two", false, {}, 2, 1e-4},
      // The split form keeps its scores as half floats between its two dispatches.
      {"split decode form", false, {{"LUMORA_ATTENTION_SPLIT", "1"}}, 1, 3e-4, kernels},
      {"wide decode form", false, {{"LUMORA_ATTENTION_WIDE", "1"}}, 1, 1e-4, kernels},
      {"chunked decode form", false, {{"LUMORA_ATTENTION_CHUNK", "1"}}, 1, 1e-4, kernels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encoder(c.referenceArithmetic, {3}, true, c.environment);
    text->setAttentionImplementation(c.attention);
    const std::int64_t H = model.hidden;
    auto whole = text->encode(all);
    const auto wholeRows = readBF16(whole.buffer, all.size() * static_cast<std::size_t>(H));
    auto cache = text->makeKVCache(16);
    const std::vector<std::int64_t> prompt(all.begin(), all.begin() + 5);
    auto prefill = text->encode(prompt, cache);
    EXPECT_LT(normalisedMeanSquaredError(readBF16(prefill.buffer, 5 * H), rowsOf(wholeRows, 0, 5, H)), 1e-5);
    EXPECT_EQ(cache->currentTokenCount(), 5);
    for (std::int64_t at = 5; at < static_cast<std::int64_t>(all.size()); at += c.step) {
      const std::vector<std::int64_t> step(all.begin() + at, all.begin() + at + c.step);
      auto rows = text->encode(step, cache);
      EXPECT_LT(normalisedMeanSquaredError(readBF16(rows.buffer, static_cast<std::size_t>(c.step * H)),
                                           rowsOf(wholeRows, at, c.step, H)),
                c.tolerance)
          << "from token " << at;
      EXPECT_EQ(cache->currentTokenCount(), at + c.step);
    }
  }
}

TEST_F(EncoderPassTest, GenerationsEqualTheReference) {
  const std::vector<std::int64_t> prompt{5, 17, 3, 42};
  const LumoraInference::LumoraTextExecutionFlags::Environment fullVocabulary{{"LUMORA_GLINTRA_SELECTIVE_HEAD", "0"}};
  struct Case {
    const char* name;
    LumoraInference::LumoraTextExecutionFlags::Environment environment;
    std::optional<LumoraInference::LumoraTextSamplingConfiguration> sampling;
  };
  const std::vector<Case> cases{
      {"greedy over the full vocabulary", fullVocabulary, std::nullopt},
      {"greedy through the selective head", {}, std::nullopt},
      {"sampled", fullVocabulary, LumoraInference::LumoraTextSamplingConfiguration(1.0f, 0.9f, 8, 1.0f, 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> sequence = prompt;
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 8; ++i) {
      auto reference = TestFixtures::tinyTextForward(model, sequence, ones(sequence.size()),
                                                     range(0, static_cast<std::int64_t>(sequence.size())), model.layers);
      expected.push_back(referenceChoice(reference.lastLogits, c.sampling));
      sequence.push_back(expected.back());
    }
    auto text = encoder(true, {3}, true, c.environment);
    auto cache = text->makeKVCache(32);
    std::vector<std::int64_t> generated{text->nextToken(prompt, cache, {}, c.sampling, 1.0f)};
    while (generated.size() < 8) {
      generated.push_back(text->nextToken(std::vector<std::int64_t>{generated.back()}, cache, {}, c.sampling, 1.0f));
    }
    EXPECT_EQ(generated, expected);
    EXPECT_EQ(cache->currentTokenCount(), 4 + 7);
  }
}

TEST_F(EncoderPassTest, SelectiveHeadPlanIsBuiltOnceForABF16Head) {
  auto text = encoder(false);
  const auto head = text->resolvedWeight("model.embed_tokens.weight");
  auto plan = text->selectiveHeadPlan(head, model.vocabulary, model.hidden);
  EXPECT_EQ(text->selectiveHeadPlan(head, model.vocabulary, model.hidden), plan);
  EXPECT_EQ(plan->codes->label(), "glintra.selective-head.q4");
  text->releaseCaches();
  EXPECT_EQ(text->selectiveHeadPlan(head, model.vocabulary, model.hidden), plan);

  auto other = encoder(false);
  auto refused = errorOf<LumoraTextEncoderError>([&] { other->selectiveHeadPlan(head, model.vocabulary, 48); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, LumoraTextEncoderError::incompatibleWeight("model.embed_tokens.weight"));
}

TEST_F(EncoderPassTest, ACopiedCacheDecodesLikeTheOriginal) {
  auto text = encoder(false);
  auto cache = text->makeKVCache(8);
  text->encode(std::vector<std::int64_t>{5, 17, 3}, cache);
  auto copied = cache->copy(EncoderTesting::runtime(), 2);
  EXPECT_EQ(copied->maxTokens(), 3);  // never fewer rows than are filled
  EXPECT_EQ(copied->currentTokenCount(), 3);
  auto roomy = cache->copy(EncoderTesting::runtime(), 8);
  const std::vector<std::int64_t> next{42};
  auto fromOriginal = text->encode(next, cache);
  const auto want = readBF16(fromOriginal.buffer, static_cast<std::size_t>(model.hidden));
  auto fromCopy = text->encode(next, roomy);
  EXPECT_EQ(readBF16(fromCopy.buffer, static_cast<std::size_t>(model.hidden)), want);
  // The three-row copy has no room for a fourth row.
  auto overflow = errorOf<LumoraTextEncoderError>([&] { text->encode(next, copied); });
  ASSERT_TRUE(overflow);
  EXPECT_EQ(*overflow, LumoraTextEncoderError::tokenSequenceTooLong(4, 3));
  EXPECT_EQ(copied->currentTokenCount(), 3);
}

TEST_F(EncoderPassTest, CacheLimitsAndBookkeeping) {
  auto text = encoder(false);
  // The kernels' dispatches read the cache only when they run; a one-row cache is enough here.
  text->setAttentionImplementation(mtl::PrimitiveImplementation::kernel);
  auto cache = text->makeKVCache(1);
  auto query = EncoderTesting::bf16Buffer(std::vector<float>(256, 0.0f));
  EXPECT_EQ(text->cachedAttentionOperations(query, query, 0, 1, 8191, *cache).size(), 1u);
  auto refused = errorOf<LumoraTextEncoderError>([&] { text->cachedAttentionOperations(query, query, 0, 1, 8192, *cache); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, LumoraTextEncoderError::attentionKeyCountTooLong(8193, 8192));

  EXPECT_EQ(LumoraTextKVCache(TestSupport::gpuDevice(), 2, 128, 16).allocatedBytes(), 4 * 2 * 16 * 128);
  LumoraTextKVCache bookkeeping(TestSupport::gpuDevice(), 1, 128, 10);
  EXPECT_EQ(bookkeeping.keyBuffers()[0]->label(), "text.kv.key.layer0");
  EXPECT_EQ(bookkeeping.valueBuffers()[0]->label(), "text.kv.value.layer0");
  bookkeeping.advance(6);
  bookkeeping.truncate(8);
  EXPECT_EQ(bookkeeping.currentTokenCount(), 6);
  bookkeeping.truncate(2);
  EXPECT_EQ(bookkeeping.currentTokenCount(), 2);
  bookkeeping.reset();
  EXPECT_EQ(bookkeeping.currentTokenCount(), 0);
  auto empty = bookkeeping.copy(EncoderTesting::runtime(), 16);
  EXPECT_EQ(empty->maxTokens(), 16);
  EXPECT_EQ(empty->currentTokenCount(), 0);
  EXPECT_DEATH(bookkeeping.truncate(11), "truncates within");

  LumoraTextKVCache::setRefusedLabelForTesting("text.kv.value.layer1");
  auto allocation = errorOf<LumoraInference::LumoraInferenceBufferError>(
      [&] { LumoraTextKVCache(TestSupport::gpuDevice(), 3, 128, 4); });
  LumoraTextKVCache::setRefusedLabelForTesting(std::nullopt);
  ASSERT_TRUE(allocation);
  EXPECT_EQ(*allocation, LumoraInference::LumoraInferenceBufferError::allocationFailed(1024, "text.kv.value.layer1"));
}

TEST_F(EncoderPassTest, AttentionDispatchShapes) {
  // 16 query heads sharing 8 key-value heads of 128 over a 7-token prompt.
  auto text = std::make_shared<LumoraTextEncoder>(
      EncoderTesting::runtime(), EncoderTesting::kernels(), archive,
      LumoraTextExecutionProfile(1, 64, 96, 16, 8, 128, model.vocabulary, {1}, true), "model",
      "model.embed_tokens.weight", "model.norm.weight", model.theta, 512, LumoraInference::LumoraTextExecutionFlags(),
      false, false);
  text->setAttentionImplementation(mtl::PrimitiveImplementation::kernel);
  auto buffer = [](std::int64_t bytes) { return TestSupport::gpuDevice()->makeBuffer(static_cast<std::uint64_t>(bytes)); };
  auto q = buffer(7 * 2048 * 2), k = buffer(7 * 1024 * 2), v = buffer(7 * 1024 * 2), out = buffer(7 * 2048 * 2);
  auto words = buffer(64);
  auto build = [&](std::int64_t T, std::int64_t P, bool reuse, std::shared_ptr<LumoraTextKVCache> cache) {
    return text->attentionOperations(0, "text.layers.0.", T, P, reuse, 2048, 1024, q, k, v, out, words, words, words,
                                     words, cache);
  };
  auto groups = [](const std::vector<LumoraMetal::Metal4DispatchOperation>& operations) {
    std::vector<std::array<std::int64_t, 3>> shapes;
    for (const auto& operation : operations) {
      shapes.push_back({operation.threadgroups.width, operation.threadgroups.height, operation.threadgroups.depth});
    }
    return shapes;
  };
  using Shapes = std::vector<std::array<std::int64_t, 3>>;
  EXPECT_EQ(groups(build(7, 0, false, nullptr)), (Shapes{{14, 1, 1}, {7, 1, 1}, {2, 16, 7}, {2, 8, 7}, {1, 16, 1}}));
  auto cache = text->makeKVCache(40);
  EXPECT_EQ(groups(build(7, 0, false, cache)),
            (Shapes{{14, 1, 1}, {7, 1, 1}, {2, 16, 7}, {2, 8, 7}, {32, 7, 1}, {1, 16, 1}}));
  EXPECT_EQ(groups(build(1, 30, true, cache)), (Shapes{{16, 1, 1}, {1, 16, 1}}));
  auto overflow = errorOf<LumoraTextEncoderError>([&] { build(11, 30, false, cache); });
  ASSERT_TRUE(overflow);
  EXPECT_EQ(*overflow, LumoraTextEncoderError::tokenSequenceTooLong(41, 40));

  auto narrow = std::make_shared<LumoraTextEncoder>(
      EncoderTesting::runtime(), EncoderTesting::kernels(), archive,
      LumoraTextExecutionProfile(1, 64, 96, 2, 1, 64, model.vocabulary, {1}, true), "model",
      "model.embed_tokens.weight", "model.norm.weight", model.theta, 512, LumoraInference::LumoraTextExecutionFlags(),
      false, false);
  auto refused = errorOf<LumoraTextEncoderError>([&] {
    narrow->attentionOperations(0, "text.layers.0.", 7, 0, false, 128, 64, q, k, v, out, words, words, words, words,
                                nullptr);
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, LumoraTextEncoderError::unsupportedHeadDimension(64, 128));
}

TEST_F(EncoderPassTest, TailFormFollowsTheModeTheWidthAndTheArithmetic) {
  auto buffer = EncoderTesting::bf16Buffer(std::vector<float>(8, 0.0f));
  struct Case {
    bool referenceArithmetic;
    const char* tail;
    std::int64_t columns;
    std::vector<std::string> kernels;
  };
  const std::vector<Case> cases{
      {false, "fused-folded", 2560, {"lumora_tail_residual_norm_bf16"}},
      {false, "fused-folded", 2561, {"lumora_add_bf16", "lumora_rms_norm_bf16"}},
      {false, "fused-float", 4096, {"lumora_add_bf16", "lumora_rms_norm_bf16"}},
      {false, "pair", 64, {"lumora_add_bf16", "lumora_rms_norm_bf16"}},
      {true, "fused-folded", 64, {"lumora_add_bf16", "lumora_text_rms_bf16"}},
  };
  for (const auto& c : cases) {
    auto text = encoder(c.referenceArithmetic, {3}, true, {{"LUMORA_TAIL", c.tail}});
    auto operations =
        text->tailOperations(buffer, buffer, buffer, buffer, buffer, buffer, buffer, buffer, 1, c.columns);
    std::vector<std::string> names;
    for (const auto& operation : operations) {
      names.push_back(EncoderTesting::kernels()->functionName(operation.pipeline.get()).value_or("?"));
    }
    EXPECT_EQ(names, c.kernels) << c.tail << " " << c.columns;
  }
}

TEST(TextTokenSelection, GreedyAndSampledChoices) {
  auto bits = [](std::vector<float> values) {
    std::vector<std::uint16_t> out;
    for (float v : values) out.push_back(TestFixtures::bf16Bits(v));
    return out;
  };
  using LumoraInference::LumoraTextSamplingConfiguration;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<std::int64_t> recent;
    float penalty;
    std::optional<LumoraTextSamplingConfiguration> sampling;
    std::int64_t expected;
  };
  const std::vector<Case> cases{
      {"first maximum", {1.0f, 3.0f, 3.0f}, {}, 1.0f, std::nullopt, 1},
      {"NaN never wins", {nan, 2.0f}, {}, 1.0f, std::nullopt, 1},
      {"penalty divides a positive logit", {1.0f, 1.5f}, {1}, 2.0f, std::nullopt, 0},
      {"penalty multiplies a negative logit", {-1.0f, -0.6f}, {1}, 2.0f, std::nullopt, 0},
      {"top-k 1 takes the best", {0.1f, 0.3f, 0.2f}, {}, 1.0f, LumoraTextSamplingConfiguration(1.0f, 1.0f, 1, 1.0f, 5), 1},
      {"tiny top-p takes the best", {0.1f, 0.3f, 0.2f}, {}, 1.0f,
       LumoraTextSamplingConfiguration(1.0f, 0.01f, 3, 1.0f, 9), 1},
      {"configuration penalty wins over the argument", {1.0f, 1.2f}, {1}, 1.0f,
       LumoraTextSamplingConfiguration(0.01f, 1.0f, 2, 1.3f, 3), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LumoraTextEncoder::selectToken(bits(c.logits), c.recent, c.sampling, c.penalty), c.expected) << c.name;
  }
  // A seeded draw repeats; across seeds a flat distribution reaches more than one token.
  const auto flat = bits(std::vector<float>(16, 0.5f));
  std::set<std::int64_t> drawn;
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    const LumoraTextSamplingConfiguration sampling(1.0f, 1.0f, 16, 1.0f, seed);
    const auto first = LumoraTextEncoder::selectToken(flat, {}, sampling, 1.0f);
    EXPECT_EQ(LumoraTextEncoder::selectToken(flat, {}, sampling, 1.0f), first);
    drawn.insert(first);
  }
  EXPECT_GT(drawn.size(), 4u);
}

}  // namespace
