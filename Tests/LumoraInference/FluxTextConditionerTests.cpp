// The FLUX teacher text conditioner: its archive contract and its passes over the real Qwen3
// tokenizer with a tiny encoder of the same architecture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "EncoderTesting.h"
#include "LumoraInference/FluxKlein4BTextConditioner.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Support/Fixtures/TinyTextEncoder.h"

namespace {

using LumoraInference::FluxKlein4BTextConditioner;
using LumoraInference::FluxKlein4BTextError;
using LumoraInference::LumoraTextExecutionProfile;
namespace Schema = LumoraInference::FluxKlein4BTextSchema;

std::optional<std::filesystem::path> qwen3Tokenizer() {
  std::filesystem::path file = LUMORA_QWEN3_TOKENIZER_DEFAULT;
  if (const char* env = std::getenv("LUMORA_QWEN3_TOKENIZER")) file = env;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

TEST(FluxTextSchema, TheContractHasTheRealGeometry) {
  const auto& profile = Schema::profile();
  EXPECT_EQ(profile.layerCount, 36);
  EXPECT_EQ(profile.encodingWidth(), 7680);
  EXPECT_EQ(profile.tapTupleIndices, (std::vector<std::int64_t>{9, 18, 27}));
  EXPECT_FALSE(profile.finalNormalizeEncoding);
  const auto& contract = Schema::tensorContract();
  EXPECT_EQ(contract.size(), 398u);
  EXPECT_EQ(contract.at("model.embed_tokens.weight"), (std::vector<std::int64_t>{151936, 2560}));
  EXPECT_EQ(contract.at("model.layers.35.self_attn.q_proj.weight"), (std::vector<std::int64_t>{4096, 2560}));
  EXPECT_EQ(contract.at("model.layers.0.self_attn.k_proj.weight"), (std::vector<std::int64_t>{1024, 2560}));
  EXPECT_EQ(contract.at("model.layers.7.self_attn.o_proj.weight"), (std::vector<std::int64_t>{2560, 4096}));
  EXPECT_EQ(contract.at("model.layers.20.mlp.down_proj.weight"), (std::vector<std::int64_t>{2560, 9728}));
  EXPECT_EQ(contract.at("model.layers.20.self_attn.k_norm.weight"), (std::vector<std::int64_t>{128}));
  EXPECT_FALSE(contract.count("model.layers.36.input_layernorm.weight"));
  EXPECT_EQ(FluxKlein4BTextError::busy().what(), std::string("FLUX conditioner already has an in-flight request"));
}

class FluxTextConditionerTest : public ::testing::Test {
 protected:
  LumoraTextExecutionProfile profile() const {
    return LumoraTextExecutionProfile(model.layers, model.hidden, model.intermediate, model.heads, model.keyValueHeads,
                                      128, model.vocabulary, {1, 2, 3}, false);
  }
  std::filesystem::path write(const std::vector<TestFixtures::EncodedTensor>& tensors,
                              const std::string& revision = "pin@rev/text_encoder/bf16") {
    auto path = directory / ("text-" + std::to_string(++written) + ".bin");
    TestFixtures::writeArchive(path, TestFixtures::inputsOf(tensors), revision);
    return path;
  }
  std::string validationError(const std::filesystem::path& path) {
    LumoraWeights::LumoraWeightArchiveReader reader(path);
    try {
      Schema::validate(reader, Schema::tensorContract(profile()), "pin@rev/text_encoder/bf16");
    } catch (const FluxKlein4BTextError& error) {
      return error.what();
    }
    return "";
  }

  TestFixtures::TinyTextModel model = TestFixtures::TinyTextModel::make(23, 3, 151936);
  TestSupport::TemporaryDirectory directory{"flux-text"};
  int written = 0;
};

TEST_F(FluxTextConditionerTest, ArchivesAreCheckedAgainstTheContract) {
  auto tensors = model.encoded();
  EXPECT_EQ(validationError(write(tensors)), "");
  EXPECT_EQ(validationError(write(tensors, "other@rev/text_encoder/bf16")),
            "FLUX BF16 text archive: Source revision differs");

  auto renamed = tensors;
  for (auto& tensor : renamed) {
    if (tensor.descriptor.name == "model.layers.1.mlp.up_proj.weight") tensor.descriptor.name = "model.layers.1.mlp.extra";
  }
  std::erase_if(renamed, [](const auto& t) { return t.descriptor.name == "model.norm.weight"; });
  EXPECT_EQ(validationError(write(renamed)),
            "FLUX BF16 text archive: Missing [\"model.layers.1.mlp.up_proj.weight\", \"model.norm.weight\"]; "
            "unexpected [\"model.layers.1.mlp.extra\"]");

  auto quantised = tensors;
  for (auto& tensor : quantised) {
    if (tensor.descriptor.name == "model.layers.2.mlp.gate_proj.weight") {
      tensor = TestFixtures::encodeGroupwiseInt8(tensor.descriptor.name, model.intermediate, model.hidden,
                                                 model.at(tensor.descriptor.name));
    }
  }
  EXPECT_EQ(validationError(write(quantised)),
            "FLUX BF16 text archive: Wrong BF16 tensor contract: model.layers.2.mlp.gate_proj.weight");
}

TEST_F(FluxTextConditionerTest, ConditionsAPromptIntoTheTapsAndFailsForGoodAfterABadPass) {
  auto tokenizer = qwen3Tokenizer();
  if (!tokenizer) {
    // A missing vocabulary must not pass unnoticed: it skips only when the developer opted out.
    const char* optOut = std::getenv("LUMORA_SKIP_TEST_VOCABULARY");
    if (optOut != nullptr && std::string_view(optOut) == "1") GTEST_SKIP() << "Qwen3 tokenizer.json not present";
    FAIL() << "Qwen3 tokenizer.json not present; run scripts/fetch-test-vocabulary, or set "
              "LUMORA_SKIP_TEST_VOCABULARY=1 to skip the tests that need it";
  }
  FluxKlein4BTextConditioner conditioner(write(model.encoded()), *tokenizer, profile(), "pin@rev/text_encoder/bf16");
  auto result = conditioner.condition("a red fox in the snow");
  const std::int64_t width = 3 * model.hidden;
  ASSERT_EQ(result.encoding.tokenCount, 512);
  ASSERT_EQ(result.encoding.hiddenSize, width);
  EXPECT_EQ(result.metrics.commandBufferCount, 1);

  // The prompt's rows come first and see only each other: the reference over them alone.
  std::vector<std::int64_t> tokens;
  for (std::size_t i = 0; i < 512 && result.prompt.attentionMask[i] == 1; ++i) tokens.push_back(result.prompt.inputIDs[i]);
  const auto n = static_cast<std::int64_t>(tokens.size());
  ASSERT_GT(n, 10);
  std::vector<std::int64_t> positions;
  for (std::int64_t i = 0; i < n; ++i) positions.push_back(i);
  auto expected = TestFixtures::tinyTextForward(model, tokens, std::vector<std::int64_t>(tokens.size(), 1), positions,
                                                model.layers);
  std::vector<float> want;
  for (std::int64_t t = 0; t < n; ++t) {
    for (int layer = 0; layer < 3; ++layer) {
      const auto& rows = expected.layerOutputs[static_cast<std::size_t>(layer)];
      want.insert(want.end(), rows.begin() + t * model.hidden, rows.begin() + (t + 1) * model.hidden);
    }
  }
  EXPECT_LT(TestFixtures::normalisedMeanSquaredError(
                EncoderTesting::readBF16(result.encoding.buffer, static_cast<std::size_t>(n * width)), want),
            1e-4);

  // A second request from inside the running one is refused; the running one completes.
  conditioner.setEncodingHookForTesting([&](const LumoraInference::LumoraTextEncoding&) {
    conditioner.setEncodingHookForTesting(nullptr);
    auto busy = EncoderTesting::errorOf<FluxKlein4BTextError>([&] { conditioner.condition("again"); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, FluxKlein4BTextError::busy());
  });
  EXPECT_EQ(conditioner.condition("a blue fox").encoding.tokenCount, 512);

  // A non-finite value ends the conditioner: every later call rethrows the same failure.
  conditioner.setEncodingHookForTesting([](const LumoraInference::LumoraTextEncoding& encoding) {
    static_cast<std::uint16_t*>(encoding.buffer->contents())[0] = 0x7FC0;
  });
  const auto nonfinite = FluxKlein4BTextError::invalidEncoding("Nonfinite BF16 output at element 0");
  auto first = EncoderTesting::errorOf<FluxKlein4BTextError>([&] { conditioner.condition("a fox"); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nonfinite);
  conditioner.setEncodingHookForTesting(nullptr);
  auto again = EncoderTesting::errorOf<FluxKlein4BTextError>([&] { conditioner.condition("a fox"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nonfinite);
}

}  // namespace
