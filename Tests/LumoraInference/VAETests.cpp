#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "LumoraInference/FluxKlein4BImageGeometry.h"
#include "LumoraInference/FluxKlein4BVAE.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraInference/FluxPhaseClock.h"
#include "Support/FluxVAEReference.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BVAE;
using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorElement;
using VAETesting::reasonOf;

namespace {

std::unique_ptr<FluxKlein4BVAE> freshVAE() { return std::make_unique<FluxKlein4BVAE>(VAETesting::operators()); }

LumoraTensorBuffer latent(int64_t w, int64_t h, uint32_t seed, LumoraTensorElement element = LumoraTensorElement::bfloat16,
                          int64_t columns = 128) {
  const int64_t tokens = (w / 16) * (h / 16);
  LumoraTensorBuffer tensor(TestSupport::gpuDevice(), {tokens, columns}, element, mtl::ResourceOptions{},
                            std::string("test.latent"));
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<uint16_t> values(static_cast<size_t>(tensor.byteCount() / 2));
  for (auto& v : values) v = TestSupport::bf16FromFloat(normal(random));
  tensor.write(values);
  return tensor;
}

std::vector<uint8_t> raster(int64_t w, int64_t h, uint32_t seed) {
  // A smooth picture with some noise, as photographs are.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  std::vector<uint8_t> bytes(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int64_t c = 0; c < 4; ++c) {
        int value = static_cast<int>(127 + 100 * std::sin(0.1 * double(x + 3 * c)) * std::cos(0.07 * double(y))) +
                    noise(random);
        bytes[(y * w + x) * 4 + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
  return bytes;
}

FluxVAEPlan graphOf(int64_t w, int64_t h, bool encode) {
  FluxVAEPlan graph{};
  char message[256];
  EXPECT_EQ(fluxVAEBuildPlan(uint32_t(w), uint32_t(h), encode ? 1 : 0, &graph, message, sizeof message), 0);
  return graph;
}

TestSupport::WeightLookup weights() {
  auto cache = std::make_shared<std::map<std::string, std::vector<uint16_t>>>();
  return [cache](const std::string& name) -> std::span<const uint16_t> {
    auto found = cache->find(name);
    if (found == cache->end()) found = cache->emplace(name, VAETesting::weight(name)).first;
    return found->second;
  };
}

std::vector<uint16_t> statistic(const char* name) { return VAETesting::weight(name); }

// The OpenCL C kernels everywhere, and the native forms where the device runs them.
std::vector<mtl::PrimitiveImplementation> hotPaths() {
  std::vector<mtl::PrimitiveImplementation> paths{mtl::PrimitiveImplementation::kernel};
  if (TestSupport::runsNativePrimitives(*TestSupport::gpuDevice())) paths.push_back(mtl::PrimitiveImplementation::native);
  return paths;
}

const char* pathName(mtl::PrimitiveImplementation path) {
  return path == mtl::PrimitiveImplementation::native ? "native" : "kernel";
}

}  // namespace

TEST(VAE, DecodeMatchesTheReferenceNetwork) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{64, 64}, {80, 64}}) {
    auto packed = latent(w, h, uint32_t(w + h));
    std::vector<uint16_t> raw(static_cast<size_t>((w / 8) * (h / 8) * 32));
    auto mean = statistic("bn.running_mean");
    auto variance = statistic("bn.running_var");
    auto words = packed.read<uint16_t>();
    ASSERT_EQ(fluxLatentUnpack(words.data(), raw.data(), mean.data(), variance.data(), uint32_t(w / 16),
                               uint32_t(h / 16), nullptr, 0),
              0);
    auto picture = TestSupport::referenceFluxVAE(graphOf(w, h, false), raw, weights());
    auto expected = TestSupport::referenceRGBA(picture, w * h);
    for (auto path : hotPaths()) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + pathName(path));
      auto vae = freshVAE();
      vae->setHotPathImplementation(path);
      auto rgba = vae->decode(packed, w, h);
      ASSERT_EQ(rgba.size(), static_cast<size_t>(w * h * 4));
      // Natively each group normalisation is one step instead of three and the attention one
      // instead of two.
      const int64_t operations = path == mtl::PrimitiveImplementation::native ? 86 : 147;
      EXPECT_EQ(vae->lastRequestCommits(), (std::vector<FluxKlein4BVAE::CommitRecord>{
                                               {"flux.vae.actual-graph", operations}, {"flux.vae.actual-rgba", 1}}));
      double total = 0;
      int worst = 0;
      int distinct = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        const int difference = std::abs(int(rgba[i]) - int(expected[i]));
        total += difference;
        worst = std::max(worst, difference);
        distinct += rgba[i] != rgba[0];
      }
      EXPECT_LT(total / double(expected.size()), 0.5);
      EXPECT_LE(worst, 4);
      EXPECT_GT(distinct, int(expected.size() / 2));  // a picture, not a constant
      EXPECT_FALSE(vae->isInFlight());
    }
  }
}

TEST(VAE, EncodeMatchesTheReferenceNetwork) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{64, 64}, {80, 64}}) {
    auto rgba = raster(w, h, uint32_t(w * h));
    const int64_t tokens = (w / 16) * (h / 16);
    std::vector<uint16_t> source(static_cast<size_t>(w * h * 3));
    ASSERT_EQ(fluxReferenceRaster(rgba.data(), source.data(), uint32_t(w), uint32_t(h), nullptr, 0), 0);
    auto moments = TestSupport::referenceFluxVAE(graphOf(w, h, true), source, weights());
    std::vector<uint16_t> expected(static_cast<size_t>(tokens * 128));
    auto mean = statistic("bn.running_mean");
    auto variance = statistic("bn.running_var");
    ASSERT_EQ(fluxPosteriorMeanPack(moments.data(), expected.data(), mean.data(), variance.data(), uint32_t(w / 16),
                                    uint32_t(h / 16), nullptr, 0),
              0);
    for (auto path : hotPaths()) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + pathName(path));
      auto vae = freshVAE();
      vae->setHotPathImplementation(path);
      auto packed = vae->encode(rgba, w, h);
      EXPECT_EQ(packed.shape(), (std::vector<int64_t>{tokens, 128}));
      EXPECT_EQ(packed.element(), LumoraTensorElement::bfloat16);
      EXPECT_EQ(packed.buffer()->label(), "flux.vae.reference-packed");
      const bool native = path == mtl::PrimitiveImplementation::native;
      EXPECT_EQ(vae->lastRequestCommits(),
                (std::vector<FluxKlein4BVAE::CommitRecord>{{"flux.vae.encoder-prefix", native ? 11 : 19},
                                                           {"flux.vae.encoder-prefix", native ? 12 : 20},
                                                           {"flux.vae.encoder-prefix", native ? 12 : 20},
                                                           {"flux.vae.actual-graph", native ? 31 : 52}}));
      EXPECT_LT(TestSupport::normalisedMeanSquaredError(packed.read<uint16_t>(), expected), 1e-3);
    }
  }
}

TEST(VAE, NativeWeightsArePackedOnceAndReused) {
  if (!TestSupport::runsNativePrimitives(*TestSupport::gpuDevice())) GTEST_SKIP() << "the device runs no native kernels";
  auto vae = freshVAE();
  vae->setHotPathImplementation(mtl::PrimitiveImplementation::native);
  auto packed = latent(64, 64, 5);
  auto first = vae->decode(packed, 64, 64);
  const size_t packedAfterFirst = mtl::MatrixMultiplication::packedWeightCount();
  EXPECT_GT(packedAfterFirst, 0u);
  EXPECT_EQ(vae->decode(packed, 64, 64), first);
  EXPECT_EQ(mtl::MatrixMultiplication::packedWeightCount(), packedAfterFirst);
}

TEST(VAE, RefusesMismatchedInputAndStaysFailed) {
  struct Case {
    std::string name;
    std::function<void(FluxKlein4BVAE&)> request;
    std::string reason;
  };
  const Case cases[] = {
      {"float16 latent", [](auto& vae) { vae.decode(latent(64, 64, 1, LumoraTensorElement::float16), 64, 64); },
       "FLUX VAE input is not the actual packed128 BF16 latent"},
      {"64 columns", [](auto& vae) { vae.decode(latent(64, 64, 1, LumoraTensorElement::bfloat16, 64), 64, 64); },
       "FLUX VAE input is not the actual packed128 BF16 latent"},
      {"latent of another size", [](auto& vae) { vae.decode(latent(80, 64, 1), 64, 64); },
       "FLUX VAE input is not the actual packed128 BF16 latent"},
      {"short raster", [](auto& vae) { vae.encode(std::vector<uint8_t>(64 * 64 * 4 - 1), 64, 64); },
       "FLUX reference raster byte count differs"},
      {"size off the grid", [](auto& vae) { vae.decode(latent(64, 64, 1), 72, 64); },
       "Native FLUX requires original64...4096 dimensions divisible16, got 72x64; no hidden resize"},
      {"size too small", [](auto& vae) { vae.encode(std::vector<uint8_t>(48 * 64 * 4), 48, 64); },
       "Native FLUX requires original64...4096 dimensions divisible16, got 48x64; no hidden resize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vae = freshVAE();
    EXPECT_EQ(reasonOf([&] { c.request(*vae); }), c.reason);
    EXPECT_FALSE(vae->isInFlight());
    ASSERT_TRUE(vae->failure());
    // Every later request rethrows the same failure, whatever it asks.
    EXPECT_EQ(reasonOf([&] { vae->encode(raster(64, 64, 2), 64, 64); }), c.reason);
    EXPECT_EQ(reasonOf([&] { vae->decode(latent(64, 64, 3), 64, 64); }), c.reason);
  }
}

TEST(VAE, CancellationBeforeAdmissionLeavesTheVAEUsable) {
  auto vae = freshVAE();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(vae->decode(latent(64, 64, 1), 64, 64, stop.get_token()), LumoraCore::CancellationError);
  EXPECT_THROW(vae->encode(raster(64, 64, 1), 64, 64, stop.get_token()), LumoraCore::CancellationError);
  EXPECT_FALSE(vae->failure());
  EXPECT_FALSE(vae->isInFlight());
  // The execution checks before every step, so a stopped token records no GPU work at all.
  LumoraInference::FluxKlein4BVAEAllocationPlan plan(64, 64, true);
  auto input = vae->makeBuffer(plan.rawInputBytes, "test.input");
  EXPECT_THROW(vae->execute(plan, input, stop.get_token()), LumoraCore::CancellationError);
  EXPECT_TRUE(vae->lastRequestCommits().empty());
}

TEST(VAE, ASecondRequestWhileOneRunsIsRefusedAtOnce) {
  auto vae = freshVAE();
  auto packed = latent(64, 64, 5);
  std::vector<uint8_t> first;
  std::thread running([&] { first = vae->decode(packed, 64, 64); });
  while (!vae->isInFlight() && first.empty()) std::this_thread::yield();
  const bool overlapped = vae->isInFlight();
  std::string refusal = reasonOf([&] { vae->encode(raster(64, 64, 1), 64, 64); });
  running.join();
  // A decode here takes seconds, far longer than the step from seeing it in flight to asking again.
  if (overlapped) {
    EXPECT_EQ(refusal, "FLUX VAE already has an in-flight request");
  }
  EXPECT_EQ(first.size(), 64u * 64 * 4);
  EXPECT_FALSE(vae->failure());
  EXPECT_EQ(vae->decode(packed, 64, 64), first);
}

TEST(VAE, ExecutionFailsBeforeAnyGPUWork) {
  struct Case {
    std::string name;
    std::shared_ptr<const LumoraInference::FluxKlein4BVAEOperators> operators;
    std::function<void(LumoraInference::FluxKlein4BVAEAllocationPlan&)> edit;
    std::string reason;
  };
  auto base = VAETesting::operators();
  auto device = TestSupport::gpuDevice();
  const Case cases[] = {
      {"empty slot", base, [](auto& plan) { plan.slotBytes[1] = 0; },
       "FLUX VAE allocation failed: flux.vae.live-tensor, bytes=0"},
      {"conv_out of another size",
       std::make_shared<const LumoraInference::FluxKlein4BVAEOperators>(
           base->withWeight("decoder.conv_out.weight", device->makeBuffer(3 * 128 * 9 * 2 - 2))),
       nullptr, "FLUX VAE convolution geometry differs: decoder.conv_out"},
      {"missing attention kernel",
       std::make_shared<const LumoraInference::FluxKlein4BVAEOperators>(
           base->withoutPipeline("flux_vae_attention512_bf16")),
       nullptr, "FLUX VAE pipeline absent: flux_vae_attention512_bf16"},
      {"missing weight",
       std::make_shared<const LumoraInference::FluxKlein4BVAEOperators>(
           base->withWeight("decoder.mid_block.attentions.0.to_v.bias", nullptr)),
       nullptr, "FLUX VAE tensor absent: decoder.mid_block.attentions.0.to_v.bias"},
      {"unknown kind", base, [](auto& plan) { plan.steps[3].kind = 9; }, "Unknown actual FLUX VAE operation=9"},
      {"short input", base, [](auto& plan) { plan.rawInputBytes += 2; },
       "FLUX VAE actual input is shorter than its planned storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FluxKlein4BVAE vae(c.operators);
    // The native forms need no pipeline: a missing kernel shows where the kernels run.
    vae.setHotPathImplementation(mtl::PrimitiveImplementation::kernel);
    LumoraInference::FluxKlein4BVAEAllocationPlan plan(64, 64, false);
    auto input = vae.makeBuffer(plan.rawInputBytes, "test.input");
    if (c.edit) c.edit(plan);
    EXPECT_EQ(reasonOf([&] { vae.execute(plan, input); }), c.reason);
    EXPECT_TRUE(vae.lastRequestCommits().empty());
  }
}

TEST(VAE, RequireFiniteNamesTheFirstNonFiniteElement) {
  auto device = TestSupport::gpuDevice();
  std::vector<uint16_t> values(16, 0x3F80);
  values[7] = 0x7FC0;
  values[9] = 0x7F80;
  auto buffer = device->makeBuffer(values.data(), values.size() * 2);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAE::requireFinite(*buffer, 32); }), "FLUX VAE nonfinite result at element=7");
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAE::requireFinite(*buffer, 14); }), "");
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAE::requireFinite(*buffer, 1); }), "");
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAE::requireFinite(*buffer, 34); }), "FLUX VAE logical output exceeds storage");
  values[7] = 0xFF80;  // negative infinity
  auto negative = device->makeBuffer(values.data(), values.size() * 2);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAE::requireFinite(*negative, 32); }), "FLUX VAE nonfinite result at element=7");
}

TEST(VAE, MakeBufferNamesTheRefusedAllocation) {
  auto vae = freshVAE();
  EXPECT_EQ(reasonOf([&] { vae->makeBuffer(0, "flux.vae.rgba8"); }), "FLUX VAE allocation failed: flux.vae.rgba8, bytes=0");
  EXPECT_EQ(reasonOf([&] { vae->makeBuffer(-4, "x"); }), "FLUX VAE allocation failed: x, bytes=-4");
  EXPECT_EQ(reasonOf([&] { vae->makeBuffer(int64_t(1) << 62, "huge"); }),
            "FLUX VAE allocation failed: huge, bytes=4611686018427387904");
  auto buffer = vae->makeBuffer(10, "flux.vae.parameters");
  EXPECT_EQ(buffer->length(), 10u);
  EXPECT_EQ(buffer->label(), "flux.vae.parameters");
}

TEST(VAE, GeometryAndPhaseLines) {
  EXPECT_EQ(reasonOf([] { LumoraInference::FluxKlein4BImageGeometry(4112, 64); }),
            "Native FLUX requires original64...4096 dimensions divisible16, got 4112x64; no hidden resize");
  EXPECT_EQ(LumoraInference::FluxKlein4BImageGeometry(4096, 64).width, 4096);
  EXPECT_EQ(LumoraInference::FluxPhaseClock::line("vae-graph-gpu", "gpu_s=0.5 encode_us=-1.0", 12.25),
            "PHASE vae-graph-gpu uptime=12.25 gpu_s=0.5 encode_us=-1.0");
  EXPECT_EQ(LumoraInference::FluxPhaseClock::line("vae-unpacked", "", 3), "PHASE vae-unpacked uptime=3.0");
  EXPECT_EQ(LumoraInference::FluxPhaseClock::shortest(0.1), "0.1");
}
