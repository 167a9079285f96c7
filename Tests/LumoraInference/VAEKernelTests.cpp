// Every VAE kernel against its plain C++ reference, on sizes that do not fill a tile.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "LumoraInference/FluxKlein4BVAE.h"
#include "LumoraInference/FluxVAEPrimitives.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Support/FluxVAEReference.h"
#include "VAETesting.h"

using namespace TestSupport;

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::vector<uint16_t> seeded(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<uint16_t> values(count);
  for (auto& v : values) v = bf16FromFloat(uniform(random));
  return values;
}

std::shared_ptr<mtl::Buffer> zeros(size_t bytes) {
  auto buffer = gpuDevice()->makeBuffer(bytes);
  std::memset(buffer->contents(), 0, bytes);
  return buffer;
}

std::shared_ptr<mtl::Buffer> words(std::initializer_list<uint32_t> values) {
  return gpuDevice()->makeBuffer(values.begin(), values.size() * 4);
}

// Runs `operations` on a runtime of the operators' device.
void run(std::vector<LumoraMetal::Metal4DispatchOperation> operations) {
  static auto* runtime = new LumoraMetal::Metal4Runtime(VAETesting::operators()->library()->device(), 3, true);
  runtime->commit(std::move(operations), std::string("test"));
}

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

}  // namespace

TEST(VAEKernels, ConvolutionsMatchTheReference) {
  struct Case {
    const char* kernel;
    int64_t w, h, inputs, outputs, k, factor;
  };
  const Case cases[] = {
      {"lumora_conv2d_bf16", 17, 9, 3, 40, 3, 1},
      {"lumora_conv2d_bf16", 18, 10, 5, 7, 3, 2},
      {"flux_vae_conv2d_k1_bf16", 13, 7, 32, 70, 1, 1},
      {"flux_vae_conv2d_k1_bf16", 11, 5, 72, 64, 1, 1},
      {"flux_vae_conv2d_k3_bf16", 9, 11, 8, 65, 3, 1},
      {"flux_vae_conv2d_k3_up2_bf16", 10, 14, 8, 3, 3, 2},
      {"flux_vae_conv2d_k3_patch_bf16", 40, 10, 32, 96, 3, 1},
      {"flux_vae_conv2d_k3_patch_bf16", 8, 8, 64, 3, 3, 1},
      {"flux_vae_conv2d_k3_patch_up2_bf16", 34, 18, 32, 70, 3, 2},
  };
  auto operators = VAETesting::operators();
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " +
                 std::to_string(c.inputs) + "->" + std::to_string(c.outputs));
    const int64_t iw = c.w / c.factor, ih = c.h / c.factor;
    auto input = seeded(static_cast<size_t>(iw * ih * c.inputs), seed++);
    auto weight = seeded(static_cast<size_t>(c.outputs * c.inputs * c.k * c.k), seed++, -0.3f, 0.3f);
    auto bias = seeded(static_cast<size_t>(c.outputs), seed++);
    auto output = zeros(static_cast<size_t>(c.w * c.h * c.outputs * 2));
    std::string kernel = c.kernel;
    mtl::Size groups{ceilDiv(c.outputs, 64), ceilDiv(c.w * c.h, 256), 1};
    if (kernel == "lumora_conv2d_bf16") groups = {ceilDiv(c.outputs, 32), ceilDiv(c.w * c.h, 256), 1};
    if (kernel.find("patch") != std::string::npos) groups = {ceilDiv(c.w, 32), ceilDiv(c.h, 8), ceilDiv(c.outputs, 64)};
    auto params = words({uint32_t(c.w), uint32_t(c.h), uint32_t(c.inputs), uint32_t(c.outputs), uint32_t(c.k),
                         uint32_t(c.k / 2), uint32_t(c.factor), 0});
    run({operators->operation(kernel,
                              {VAETesting::bufferOf(input), VAETesting::bufferOf(weight), VAETesting::bufferOf(bias),
                               output, params},
                              groups, 256)});
    auto expected = referenceConvolution(input, weight, bias, c.w, c.h, c.inputs, c.outputs, c.k, c.factor);
    auto actual = VAETesting::readWords(*output, expected.size());
    EXPECT_LT(normalisedMeanSquaredError(actual, expected), 1e-5);
  }
}

TEST(VAEKernels, GroupNormalisationMatchesTheReference) {
  struct Case {
    int64_t w, h, channels;
    bool silu;
    bool onePass;
  };
  const Case cases[] = {{7, 5, 64, false, false}, {7, 5, 64, true, false},  {3, 9, 512, true, false},
                        {13, 3, 128, false, true}, {5, 5, 256, true, true}, {1, 1, 32, false, false}};
  auto operators = VAETesting::operators();
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels) +
                 (c.silu ? " silu" : "") + (c.onePass ? " one pass" : ""));
    const size_t n = static_cast<size_t>(c.w * c.h * c.channels);
    auto input = seeded(n, seed++, -3.0f, 5.0f);
    auto weight = seeded(static_cast<size_t>(c.channels), seed++, 0.5f, 1.5f);
    auto bias = seeded(static_cast<size_t>(c.channels), seed++, -0.2f, 0.2f);
    auto output = zeros(n * 2);
    auto in = VAETesting::bufferOf(input);
    auto wb = VAETesting::bufferOf(weight);
    auto bb = VAETesting::bufferOf(bias);
    if (c.onePass) {
      auto params = words({uint32_t(c.w), uint32_t(c.h), uint32_t(c.channels), 32, bits(0.000001f), 0,
                           c.silu ? 1u : 0u, 0});
      run({operators->operation("lumora_group_norm_bf16", {in, wb, bb, output, params}, {32, 1, 1}, 256)});
    } else {
      auto params = words({uint32_t(c.w), uint32_t(c.h), uint32_t(c.channels), 32, bits(0.000001f),
                           uint32_t(std::countr_zero(uint64_t(c.channels / 32))), 0, 0});
      auto partials = zeros(2048);
      auto statistics = zeros(256);
      run({operators->operation("flux_vae_group_norm_stats_g8", {in, partials, params}, {32, 1, 1}, 256),
           operators->operation("flux_vae_group_norm_finalize", {partials, statistics, params}, {1, 1, 1}, 32),
           operators->operation(c.silu ? "flux_vae_group_norm_apply_silu_bf16" : "flux_vae_group_norm_apply_bf16",
                                {in, wb, bb, output, statistics, params},
                                {ceilDiv(static_cast<int64_t>(n) / 4, 256), 1, 1}, 256)});
    }
    auto expected = referenceGroupNorm(input, weight, bias, c.w * c.h, c.channels, c.silu);
    EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*output, n), expected), 1e-5);
  }
}

TEST(VAEKernels, ElementwiseKernelsMatchTheReference) {
  auto operators = VAETesting::operators();
  for (int64_t n : {1, 255, 1001}) {
    SCOPED_TRACE(n);
    auto a = seeded(static_cast<size_t>(n), 7, -6.0f, 6.0f);
    auto b = seeded(static_cast<size_t>(n), 8, -6.0f, 6.0f);
    auto silu = zeros(static_cast<size_t>(n) * 2);
    auto sum = zeros(static_cast<size_t>(n) * 2);
    auto count = words({uint32_t(n)});
    run({operators->operation("lumora_silu_bf16", {VAETesting::bufferOf(a), silu, count}, {ceilDiv(n, 256), 1, 1}, 256),
         operators->operation("lumora_add_bf16", {VAETesting::bufferOf(a), VAETesting::bufferOf(b), sum, count},
                              {ceilDiv(n, 256), 1, 1}, 256)});
    EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*silu, size_t(n)), referenceSiLU(a)), 1e-5);
    EXPECT_EQ(VAETesting::readWords(*sum, size_t(n)), referenceAdd(a, b));
  }
  // Bytes from [-1, 1], clamped beyond it, alpha opaque.
  std::vector<uint16_t> picture = seeded(3 * 301, 9, -1.2f, 1.2f);
  picture[0] = bf16FromFloat(-1.0f);
  picture[1] = bf16FromFloat(1.0f);
  picture[2] = bf16FromFloat(0.0f);
  auto rgba = zeros(4 * 301);
  run({operators->operation("lumora_rgb_bf16_to_rgba8", {VAETesting::bufferOf(picture), rgba, words({301})},
                            {2, 1, 1}, 256)});
  std::vector<uint8_t> actual(4 * 301);
  std::memcpy(actual.data(), rgba->contents(), actual.size());
  EXPECT_EQ(actual, referenceRGBA(picture, 301));
  EXPECT_EQ(actual[0], 0);
  EXPECT_EQ(actual[1], 255);
  EXPECT_EQ(actual[2], 128);
  EXPECT_EQ(actual[3], 255);
}

// The native forms a CPU device runs in place of the kernels, against the same references.
TEST(VAEKernels, NativeFormsMatchTheSameReference) {
  if (!runsNativePrimitives(*gpuDevice())) GTEST_SKIP() << "the device runs no native kernels";
  LumoraInference::FluxVAEPrimitives primitives(gpuDevice());
  uint32_t seed = 300;

  struct Convolution {
    int64_t w, h, inputs, outputs, k, factor;
  };
  const Convolution convolutions[] = {{17, 9, 3, 40, 3, 1},  {13, 7, 32, 70, 1, 1},  {11, 5, 72, 64, 1, 1},
                                      {9, 11, 8, 65, 3, 1},  {10, 14, 8, 3, 3, 2},   {40, 10, 32, 96, 3, 1},
                                      {34, 18, 32, 70, 3, 2}, {12, 6, 16, 24, 1, 2}, {8, 8, 64, 3, 3, 1}};
  for (const auto& c : convolutions) {
    SCOPED_TRACE("convolution " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.inputs) +
                 "->" + std::to_string(c.outputs) + " k" + std::to_string(c.k) + " x" + std::to_string(c.factor));
    const int64_t iw = c.w / c.factor, ih = c.h / c.factor;
    auto input = seeded(static_cast<size_t>(iw * ih * c.inputs), seed++);
    auto weight = seeded(static_cast<size_t>(c.outputs * c.inputs * c.k * c.k), seed++, -0.3f, 0.3f);
    auto bias = seeded(static_cast<size_t>(c.outputs), seed++);
    auto output = zeros(static_cast<size_t>(c.w * c.h * c.outputs * 2));
    run({primitives.convolution(VAETesting::bufferOf(input), VAETesting::bufferOf(weight), VAETesting::bufferOf(bias),
                                output, c.w, c.h, c.inputs, c.outputs, c.k, c.factor)});
    auto expected = referenceConvolution(input, weight, bias, c.w, c.h, c.inputs, c.outputs, c.k, c.factor);
    EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*output, expected.size()), expected), 1e-5);
  }

  {
    SCOPED_TRACE("stride-2 product over gathered columns");
    const int64_t w = 5, h = 4, inputs = 6, outputs = 20;
    auto input = seeded(static_cast<size_t>(4 * w * h * inputs), seed++);
    auto weight = seeded(static_cast<size_t>(outputs * inputs * 9), seed++, -0.3f, 0.3f);
    auto bias = seeded(static_cast<size_t>(outputs), seed++);
    std::vector<uint16_t> columns(static_cast<size_t>(w * h * inputs * 9));
    ASSERT_EQ(im2colAsymmetricStride2(input.data(), columns.data(), uint32_t(2 * w), uint32_t(2 * h), uint32_t(inputs),
                                      nullptr, 0),
              0);
    auto output = zeros(static_cast<size_t>(w * h * outputs * 2));
    run({primitives.columnsProduct(VAETesting::bufferOf(columns), VAETesting::bufferOf(weight),
                                   VAETesting::bufferOf(bias), output, w * h, inputs * 9, outputs)});
    auto expected = referenceStride2Convolution(input, weight, bias, w, h, inputs, outputs);
    EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*output, expected.size()), expected), 1e-5);
  }

  struct GroupNorm {
    int64_t pixels, channels;
    bool silu;
    float low, high;
  };
  // A large common offset checks that the statistics do not cancel.
  const GroupNorm norms[] = {{35, 64, false, -3, 5}, {35, 64, true, -3, 5}, {27, 512, true, -3, 5},
                             {39, 128, false, 90, 110}, {1, 32, false, -1, 1}, {301, 256, true, -2, 2}};
  for (const auto& c : norms) {
    SCOPED_TRACE("group norm " + std::to_string(c.pixels) + "x" + std::to_string(c.channels) + (c.silu ? " silu" : ""));
    const size_t n = static_cast<size_t>(c.pixels * c.channels);
    auto input = seeded(n, seed++, c.low, c.high);
    auto weight = seeded(static_cast<size_t>(c.channels), seed++, 0.5f, 1.5f);
    auto bias = seeded(static_cast<size_t>(c.channels), seed++, -0.2f, 0.2f);
    auto output = zeros(n * 2);
    run({primitives.groupNorm(VAETesting::bufferOf(input), VAETesting::bufferOf(weight), VAETesting::bufferOf(bias),
                              output, c.pixels, c.channels, c.silu)});
    auto expected = referenceGroupNorm(input, weight, bias, c.pixels, c.channels, c.silu);
    EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*output, n), expected), 1e-5);
  }

  for (int64_t n : {1, 255, 1001}) {
    SCOPED_TRACE("element-wise " + std::to_string(n));
    auto a = seeded(static_cast<size_t>(n), 7, -90.0f, 90.0f);
    auto b = seeded(static_cast<size_t>(n), 8, -6.0f, 6.0f);
    auto silu = zeros(static_cast<size_t>(n) * 2);
    auto sum = zeros(static_cast<size_t>(n) * 2);
    run({primitives.silu(VAETesting::bufferOf(a), silu, n),
         primitives.add(VAETesting::bufferOf(a), VAETesting::bufferOf(b), sum, n)});
    auto expected = referenceSiLU(a);
    auto actual = VAETesting::readWords(*silu, size_t(n));
    // Within one BF16 step of the reference (far below the smallest normal where its e^-x
    // overflows); the sum rounds exactly as the kernel does.
    for (size_t i = 0; i < actual.size(); ++i) {
      const float want = floatFromBF16(expected[i]), got = floatFromBF16(actual[i]);
      EXPECT_LE(std::abs(got - want), std::max(std::abs(want) / 128.0f, 1e-30f)) << i << ": " << want << " " << got;
    }
    EXPECT_EQ(VAETesting::readWords(*sum, size_t(n)), referenceAdd(a, b));
  }
}

TEST(VAEKernels, AttentionMatchesTheReferenceForAnyTokenCount) {
  auto operators = VAETesting::operators();
  std::vector<mtl::PrimitiveImplementation> paths{mtl::PrimitiveImplementation::kernel};
  if (runsNativePrimitives(*gpuDevice())) paths.push_back(mtl::PrimitiveImplementation::native);
  for (auto path : paths) {
    LumoraInference::FluxKlein4BVAE vae(operators);
    vae.setHotPathImplementation(path);
    for (int64_t tokens : {1, 5, 33, 80}) {
      SCOPED_TRACE(std::to_string(tokens) + (path == mtl::PrimitiveImplementation::native ? " native" : " kernel"));
      const size_t n = static_cast<size_t>(tokens * 512);
      auto q = seeded(n, 20 + uint32_t(tokens), -2.0f, 2.0f);
      auto k = seeded(n, 40 + uint32_t(tokens), -2.0f, 2.0f);
      auto v = seeded(n, 60 + uint32_t(tokens));
      auto output = zeros(n * 2);
      auto operations =
          vae.attentionOperations(VAETesting::bufferOf(q), VAETesting::bufferOf(k), VAETesting::bufferOf(v), output, tokens);
      // The native attention reads the keys as they are; the kernels transpose them first.
      EXPECT_EQ(operations.size(), path == mtl::PrimitiveImplementation::native ? 1u : 2u);
      run(std::move(operations));
      EXPECT_LT(normalisedMeanSquaredError(VAETesting::readWords(*output, n), referenceAttention512(q, k, v, tokens)),
                1e-5);
    }
  }
}
