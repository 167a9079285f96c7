// Weight resolution under the encoder's naming rules, its host caches, tensor views, and the
// element-wise, embedding and capture builders run on the device.
#include "EncoderTesting.h"
#include "LumoraInference/LumoraInferenceBufferError.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "Platform/Metal/Tensor.h"
#include "Support/Fixtures/SeededValues.h"

namespace {

using namespace LumoraInference;
using EncoderTesting::errorOf;
using SafeTensorsKit::SafeTensorDType;

class WeightResolution : public EncoderTesting::EncoderFixture {};

TEST_F(WeightResolution, CandidatesComeInTheDocumentedOrder) {
  auto encoder = makeEncoder({}, std::nullopt, 512, "language_model");
  const std::string root = LumoraTextEncoder::textRoot();
  EXPECT_FALSE(root.empty());
  const std::string name = "text.layers.3.mlp.up_proj.weight";
  auto variants = encoder->weightNameCandidates(name);
  const std::vector<std::string> candidates{
      name,
      "text/" + name,
      root + "/" + name,
      root + "/language_model.layers.3.mlp.up_proj.weight",
      "language_model.layers.3.mlp.up_proj.weight",
      "language_modellayers.3.mlp.up_proj.weight",
  };
  ASSERT_EQ(variants.size(), candidates.size() * 7);
  for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_EQ(variants[i * 7], candidates[i]) << i;

  // The seven variants of one candidate, in order.
  const std::vector<std::string> second(variants.begin() + 7, variants.begin() + 14);
  EXPECT_EQ(second, (std::vector<std::string>{
                        "text/text.layers.3.mlp.up_proj.weight",
                        "text.text.layers.3.mlp.up_proj.weight",
                        "text_text_layers_3_mlp_up_proj_weight",
                        "text.text_layers_3_mlp_up_proj_weight",
                        "text.text.layers.3.mlp.up_proj.weight",
                        "text/text_layers_3_mlp_up_proj_weight",
                        "text_text_layers_3_mlp_up_proj_weight",
                    }));

  // A "text/" name also tries itself without the prefix, bare and under the root.
  auto slashed = encoder->weightNameCandidates("text/norm.weight");
  ASSERT_EQ(slashed.size(), 5u * 7u);
  EXPECT_EQ(slashed[21], "norm.weight");
  EXPECT_EQ(slashed[28], root + "/norm.weight");
}

TEST_F(WeightResolution, FindsTheFirstVariantTheArchiveHolds) {
  write({TestFixtures::encodeRaw("model.layers.3.mlp.up_proj.weight", SafeTensorDType::bf16, {2, 2}, {1, 2, 3, 4}),
         TestFixtures::encodeRaw("text.layers.3.mlp.up_proj.weight", SafeTensorDType::bf16, {2, 2}, {5, 6, 7, 8}),
         TestFixtures::encodeRaw("text_layers_1_mlp_down_proj_weight", SafeTensorDType::bf16, {2, 2}, {1, 1, 1, 1})});
  auto encoder = makeEncoder();
  // The name itself comes before the root-based forms.
  EXPECT_EQ(encoder->resolvedWeight("text.layers.3.mlp.up_proj.weight").entry.name, "text.layers.3.mlp.up_proj.weight");
  EXPECT_EQ(encoder->resolvedWeight("text/layers.3.mlp.up_proj.weight").entry.name, "text.layers.3.mlp.up_proj.weight");
  EXPECT_EQ(encoder->resolvedWeight("text.layers.1.mlp.down_proj.weight").entry.name,
            "text_layers_1_mlp_down_proj_weight");

  auto error = errorOf<LumoraTextEncoderError>([&] { encoder->resolvedWeight("text.layers.9.mlp.up_proj.weight"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraTextEncoderError::incompatibleWeight("text.layers.9.mlp.up_proj.weight"));
}

TEST_F(WeightResolution, TheHostCacheServesRepeatLookupsUnlessSwitchedOff) {
  TestFixtures::SeededValues random(4);
  write({TestFixtures::encodeRaw("model.norm.weight", SafeTensorDType::bf16, {64}, random.uniforms(64)),
         TestFixtures::encodeGroupwiseInt8("model.layers.0.mlp.up_proj.weight", 4, 64, random.uniforms(256))});
  for (const char* cache : {"1", "0"}) {
    SCOPED_TRACE(std::string("LUMORA_HOST_CACHE=") + cache);
    auto encoder = makeEncoder({{"LUMORA_HOST_CACHE", cache}});
    auto first = encoder->resolvedWeight("model.norm.weight");
    auto raw = encoder->rawWeightBuffer("model.norm.weight");
    EXPECT_EQ(raw, first.buffer);
    // The archive forgets its buffers; only the encoder's own cache can still hand out the old one.
    archive->evictResidentBuffers();
    const bool cached = std::string(cache) == "1";
    EXPECT_EQ(encoder->resolvedWeight("model.norm.weight").buffer == first.buffer, cached);
    EXPECT_EQ(encoder->rawWeightBuffer("model.norm.weight") == raw, cached);
    archive->evictResidentBuffers();
  }
  auto encoder = makeEncoder();
  auto error = errorOf<LumoraTextEncoderError>([&] { encoder->rawWeightBuffer("model.layers.0.mlp.up_proj.weight"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraTextEncoderError::incompatibleWeight("model.layers.0.mlp.up_proj.weight"));
}

TEST_F(WeightResolution, TensorViewsAreKeptPerBufferShapeAndStrides) {
  auto encoder = makeEncoder();
  auto buffer = EncoderTesting::bf16Buffer(std::vector<float>(64, 0.0f));
  auto other = EncoderTesting::bf16Buffer(std::vector<float>(64, 0.0f));
  auto view = encoder->nativeTensorView(buffer, {8, 4}, {1, 8});
  EXPECT_EQ(view->dataType(), mtl::TensorDataType::bfloat16);
  EXPECT_EQ(view->dimensions().values(), (std::vector<std::int64_t>{8, 4}));
  EXPECT_EQ(encoder->nativeTensorView(buffer, {8, 4}, {1, 8}), view);
  EXPECT_NE(encoder->nativeTensorView(buffer, {8, 4}, {1, 16}), view);
  EXPECT_NE(encoder->nativeTensorView(other, {8, 4}, {1, 8}), view);
  EXPECT_EQ(encoder->keptTensorViewCount(), 3u);
  encoder->releaseCaches();
  EXPECT_EQ(encoder->nativeTensorView(buffer, {8, 4}, {1, 8}), view);
}

TEST_F(WeightResolution, ElementwiseDispatchCoversEveryElement) {
  auto encoder = makeEncoder();
  TestFixtures::SeededValues random(2);
  auto a = random.uniforms(257), b = random.uniforms(257);
  auto left = EncoderTesting::bf16Buffer(a), right = EncoderTesting::bf16Buffer(b);
  auto sum = EncoderTesting::bf16Buffer(std::vector<float>(257, 0.0f));
  const std::uint32_t count[] = {257};
  auto countBuffer = encoder->parametersBuffer("text.element-count", std::span<const std::uint32_t>(count));
  auto operation = encoder->elementwiseOperation("lumora_add_bf16", {left, right, sum, countBuffer}, 257);
  EXPECT_EQ(operation.threadgroups, (mtl::Size{2, 1, 1}));
  EXPECT_EQ(operation.threadsPerThreadgroup, (mtl::Size{256, 1, 1}));
  EXPECT_TRUE(operation.barrierBefore && operation.executionOnlyBarrier);
  EncoderTesting::runtime()->commit({operation}, "test.add");
  std::vector<float> expected;
  for (std::size_t i = 0; i < 257; ++i) {
    expected.push_back(TestFixtures::roundedToBF16(TestFixtures::roundedToBF16(a[i]) + TestFixtures::roundedToBF16(b[i])));
  }
  EXPECT_EQ(EncoderTesting::readBF16(sum, 257), expected);
}

TEST_F(WeightResolution, EmbeddingLookupsMatchTheStoredRowsInEveryEncoding) {
  TestFixtures::SeededValues random(6);
  const std::int64_t vocabulary = 7, hidden = 40;
  write({TestFixtures::encodeRaw("raw", SafeTensorDType::bf16, {vocabulary, hidden}, random.uniforms(280)),
         TestFixtures::encodeGroupwiseInt8("int8", vocabulary, hidden, random.uniforms(280)),
         TestFixtures::encodeGroupwiseInt4("int4", vocabulary, 64, random.uniforms(448)),
         TestFixtures::encodeRaw("f32", SafeTensorDType::f32, {vocabulary, hidden}, random.uniforms(280))});
  auto encoder = makeEncoder();
  const std::vector<std::uint32_t> tokens{6, 0, 3, 3, 5};
  auto tokenBuffer = encoder->constantBuffer("text.tokens", std::span<const std::uint32_t>(tokens), "text.tokens", false);
  struct Case {
    const char* name;
    std::int64_t columns;
    const char* function;
    bool executionOnly;
  };
  const Case cases[] = {{"raw", hidden, "lumora_embedding_lookup_bf16", true},
                        {"int8", hidden, "lumora_embedding_lookup_int8_g32", false},
                        {"int4", 64, "lumora_embedding_lookup_int4_g32", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto weight = encoder->resolvedWeight(c.name);
    auto parameters = encoder->parametersBuffer(
        "text.parameters.embedding",
        LumoraLinearParameters{5, static_cast<std::uint32_t>(c.columns), static_cast<std::uint32_t>(vocabulary), 0},
        false);
    auto output = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(5 * c.columns), 0.0f));
    auto operation = encoder->embeddingLookupOperation(tokenBuffer, weight, output, parameters, 5, c.columns);
    EXPECT_EQ(EncoderTesting::kernels()->functionName(operation.pipeline.get()), c.function);
    EXPECT_EQ(operation.executionOnlyBarrier, c.executionOnly);
    EXPECT_FALSE(operation.barrierBefore);
    EncoderTesting::runtime()->commit({operation}, "test.embedding");
    EXPECT_EQ(EncoderTesting::readBF16(output, static_cast<std::size_t>(5 * c.columns)),
              TestFixtures::embeddingReference(payloadValues(c.name), tokens, c.columns));
  }

  // The grid of the hot case: 5 tokens of width 2560.
  auto raw = encoder->resolvedWeight("raw");
  auto wide = encoder->embeddingLookupOperation(tokenBuffer, raw, tokenBuffer, tokenBuffer, 5, 2560);
  EXPECT_EQ(wide.threadgroups, (mtl::Size{1, 160, 1}));
  EXPECT_EQ(wide.threadsPerThreadgroup, (mtl::Size{5, 16, 1}));
  // The quantised forms bind the scales after the codes.
  auto int8 = encoder->embeddingLookupOperation(tokenBuffer, encoder->resolvedWeight("int8"), tokenBuffer, tokenBuffer, 5, hidden);
  EXPECT_EQ(int8.bindings[2].asBuffer()->offset, vocabulary * 64);
  auto int4 = encoder->embeddingLookupOperation(tokenBuffer, encoder->resolvedWeight("int4"), tokenBuffer, tokenBuffer, 5, 64);
  EXPECT_EQ(int4.bindings[2].asBuffer()->offset, vocabulary * 64 / 2);

  auto error = errorOf<LumoraTextEncoderError>([&] {
    encoder->embeddingLookupOperation(tokenBuffer, encoder->resolvedWeight("f32"), tokenBuffer, tokenBuffer, 5, hidden);
  });
  ASSERT_TRUE(error) << "the kernel reads BF16 rows only";
  EXPECT_EQ(*error, LumoraTextEncoderError::incompatibleWeight("f32"));
  LumoraMetal::LumoraMetalWeight unisvq2{reader->entry("int8"), raw.buffer};
  unisvq2.entry.storageEncoding = LumoraWeights::LumoraWeightStorageEncoding::unisvq2;
  error = errorOf<LumoraTextEncoderError>(
      [&] { encoder->embeddingLookupOperation(tokenBuffer, unisvq2, tokenBuffer, tokenBuffer, 5, hidden); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraTextEncoderError::incompatibleWeight("int8"));
  LumoraMetal::LumoraMetalWeight halfless = encoder->resolvedWeight("int8");
  halfless.entry.quantization->scaleDType = SafeTensorDType::f32;
  error = errorOf<LumoraTextEncoderError>(
      [&] { encoder->embeddingLookupOperation(tokenBuffer, halfless, tokenBuffer, tokenBuffer, 5, hidden); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraTextEncoderError::incompatibleWeight("int8"));
}

TEST_F(WeightResolution, CaptureCopiesABlockWithItsOwnRecords) {
  auto encoder = makeEncoder();
  TestFixtures::SeededValues random(8);
  const std::int64_t rows = 19, columns = 21;
  auto values = random.uniforms(static_cast<std::size_t>(rows * columns));
  auto source = EncoderTesting::bf16Buffer(values);
  auto destination = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(rows * columns), 0.0f));
  auto operation = encoder->captureOperation(source, destination, rows, columns, "layer0.attn_input");
  EXPECT_EQ(operation.threadgroups, (mtl::Size{2, 2, 1}));
  EXPECT_EQ(operation.threadsPerThreadgroup, (mtl::Size{16, 16, 1}));
  EXPECT_TRUE(operation.barrierBefore && operation.executionOnlyBarrier);
  const auto& parameters = operation.bindings[2].asBuffer()->buffer;
  EXPECT_EQ(parameters->label(), "text.capture.layer0.attn_input.parameters");
  EXPECT_EQ(EncoderTesting::bytesOf(parameters, 16),
            (std::vector<std::uint8_t>{19, 0, 0, 0, 21, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(operation.bindings[3].asBuffer()->buffer->label(), "text.capture.layer0.attn_input.offset");
  EncoderTesting::runtime()->commit({operation}, "test.capture");
  std::vector<float> expected;
  for (float v : values) expected.push_back(TestFixtures::roundedToBF16(v));
  EXPECT_EQ(EncoderTesting::readBF16(destination, expected.size()), expected);
}

TEST_F(WeightResolution, ProjectionInputCaptureBuffersFollowTheLayerSwitch) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::int64_t> layers;
  };
  const Case cases[] = {{std::nullopt, {0, 1, 2, 3}}, {"2", {2}}, {"+1", {1}}, {"x", {0, 1, 2, 3}}, {"9", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("absent"));
    LumoraTextExecutionFlags::Environment environment;
    if (c.value) environment["LUMORA_TEXT_CAPTURE_PROJECTION_LAYER"] = *c.value;
    auto encoder = makeEncoder(environment);
    auto buffers = encoder->projectionInputCaptureBuffers(3, 64, 32, 128);
    EXPECT_EQ(buffers.size(), c.layers.size() * 11);
    for (auto layer : c.layers) {
      const std::string prefix = "layer" + std::to_string(layer);
      auto attention = buffers.at(prefix + ".attn_input");
      EXPECT_EQ(attention->label(), "text.capture." + prefix + ".attn-input");
      EXPECT_EQ(attention->length(), 3u * 64u * 2u);
      for (const char* key : {".q_input", ".k_input", ".v_input"}) EXPECT_EQ(buffers.at(prefix + key), attention);
      EXPECT_EQ(buffers.at(prefix + ".o_input"), buffers.at(prefix + ".attention_output"));
      EXPECT_EQ(buffers.at(prefix + ".attention_output")->length(), 3u * 32u * 2u);
      EXPECT_EQ(buffers.at(prefix + ".up_input"), buffers.at(prefix + ".mlp_input"));
      EXPECT_EQ(buffers.at(prefix + ".down_input")->label(), "text.capture." + prefix + ".intermediate");
      EXPECT_EQ(buffers.at(prefix + ".intermediate")->length(), 3u * 128u * 2u);
    }
  }
  auto encoder = makeEncoder();
  encoder->setAllocationRefusalForTesting(
      [](std::int64_t, const std::string& label) { return label == "text.capture.layer1.mlp-input"; });
  auto error = errorOf<LumoraInferenceBufferError>([&] { encoder->projectionInputCaptureBuffers(3, 64, 32, 128); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraInferenceBufferError::allocationFailed(3 * 64 * 2, "text.capture.layer1.mlp-input"));
  EXPECT_EQ(LumoraTextEncoder::offsets(2, 5, 10), (std::vector<std::int64_t>{20, 30, 40}));
  EXPECT_TRUE(LumoraTextEncoder::offsets(3, 3, 10).empty());
}

}  // namespace
