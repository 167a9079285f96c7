#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "FluxTesting.h"
#include "LumoraCore/Error.h"
#include "LumoraInference/FluxKlein4BProjectionWeights.h"
#include "LumoraInference/FluxKlein4BTransformer.h"
#include "LumoraInference/FluxKlein4BTransformerWorkspace.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "Support/GpuTesting.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BProjectionWeights;
using LumoraInference::FluxKlein4BTransformer;
using LumoraInference::FluxKlein4BTransformerWorkspace;
using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorElement;
using TestSupport::FluxProjectionStorage;
using VAETesting::reasonOf;
using Tensor = FluxKlein4BTransformer::Tensor;

namespace {

constexpr int64_t kImages = 20;
constexpr int64_t kText = 7;
constexpr uint64_t kSeed = 11;

const std::string kInFlight = "Native FLUX transformer already has an in-flight request.";
const std::string kContract = "Native FLUX input, context, position or timestep contract mismatch.";
const std::string kOrdered = "Native FLUX requires an ordered four-step transformer request.";
const std::string kUnfinished = "Native FLUX text projection request is unfinished or already completed.";
const std::string kStale = "Native FLUX initial text projection is uninitialized, out of order or bound to stale context.";

std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library() {
  static auto* shared = new std::shared_ptr<LumoraMetal::Metal4KernelLibrary>(
      LumoraMetal::makeFluxKleinKernelLibrary(TestSupport::gpuDevice()));
  return *shared;
}

// The tiny model of each storage form, written and uploaded once per process.
const FluxKlein4BProjectionWeights& weights(FluxProjectionStorage storage) {
  static auto* directory = new TestSupport::TemporaryDirectory("flux-transformer");
  static auto* bf16 = new FluxKlein4BProjectionWeights(FluxKlein4BProjectionWeights::upload(
      FluxTesting::tinyWeights(directory->path(), FluxProjectionStorage::bf16, kSeed), library()));
  static auto* convRot = new FluxKlein4BProjectionWeights(FluxKlein4BProjectionWeights::upload(
      FluxTesting::tinyWeights(directory->path(), FluxProjectionStorage::convRot, kSeed), library()));
  return storage == FluxProjectionStorage::bf16 ? *bf16 : *convRot;
}

Tensor tensor(std::vector<int64_t> shape, LumoraTensorElement element) {
  return std::make_shared<LumoraTensorBuffer>(TestSupport::gpuDevice(), std::move(shape), element,
                                              mtl::ResourceOptions{}, std::string("test"));
}

struct StepInputs {
  std::vector<uint16_t> inputValues = FluxKleinReference::randomBf16(kImages * 128, 1);
  std::vector<uint16_t> contextValues = FluxKleinReference::randomBf16(kText * 1024, 2);
  std::vector<float> positionValues;
  Tensor input = tensor({kImages, 128}, LumoraTensorElement::bfloat16);
  Tensor context = tensor({kText, 1024}, LumoraTensorElement::bfloat16);
  Tensor positions = tensor({kImages + kText, 4}, LumoraTensorElement::float32);

  StepInputs() {
    // Text rows first (a running index on the last axis), then image rows on a 5 x 4 grid.
    for (int64_t t = 0; t < kText; ++t) positionValues.insert(positionValues.end(), {0, 0, 0, float(t)});
    for (int64_t i = 0; i < kImages; ++i) positionValues.insert(positionValues.end(), {1, float(i / 4), float(i % 4), 0});
    input->write(inputValues);
    context->write(contextValues);
    positions->write(positionValues);
  }
};

std::unique_ptr<FluxKlein4BTransformer> transformer(FluxProjectionStorage storage = FluxProjectionStorage::bf16) {
  return std::make_unique<FluxKlein4BTransformer>(weights(storage), kImages, kText);
}

}  // namespace

TEST(FluxTransformer, OneStepMatchesTheHostReferenceInBothStorageForms) {
  for (auto storage : {FluxProjectionStorage::bf16, FluxProjectionStorage::convRot}) {
    SCOPED_TRACE(storage == FluxProjectionStorage::bf16 ? "bf16" : "convrot");
    StepInputs in;
    auto model = transformer(storage);
    const float timestep = 0.75f;
    const auto prediction = model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, timestep);
    EXPECT_EQ(prediction->shape(), (std::vector<int64_t>{kImages, 128}));
    EXPECT_EQ(prediction->buffer()->label(), "flux.klein.prediction");
    const auto expected = TestSupport::fluxReferenceStep(FluxTesting::tinyShape(), storage, kSeed, in.inputValues,
                                                         in.contextValues, in.positionValues, timestep, kImages, kText);
    const auto actual = prediction->read<uint16_t>();
    double energy = 0;
    for (uint16_t v : expected) energy += double(FluxKleinReference::fromBf16(v)) * FluxKleinReference::fromBf16(v);
    EXPECT_GT(energy / double(expected.size()), 1e-4) << "the reference output is degenerate";
    // BF16 roundings in another order, compounded over three blocks.
    EXPECT_LT(FluxKleinReference::nmse(actual, expected), 2e-3);
  }
}

TEST(FluxTransformer, RunsFourOrderedStepsOfOneRequestOnTheFirstTextProjection) {
  StepInputs in;
  auto model = transformer();
  const auto id = Platform::UUID::random();
  testing::internal::CaptureStdout();
  const auto first = model->step(in.input, in.context, in.positions, id, 0, 0.0f);
  const std::string phases = testing::internal::GetCapturedStdout();
  EXPECT_NE(phases.find("PHASE step-1-encoded uptime="), std::string::npos) << phases;
  EXPECT_NE(phases.find(" ops="), std::string::npos) << phases;
  EXPECT_NE(phases.find("PHASE step-1-gpu-joined uptime="), std::string::npos) << phases;
  EXPECT_NE(phases.find(" gpu_s="), std::string::npos) << phases;

  // The context's values change after step 0; later steps keep the text projected at step 0,
  // so the same latent and timestep give the same prediction again.
  in.context->write(FluxKleinReference::randomBf16(kText * 1024, 99));
  const auto firstValues = first->read<uint16_t>();
  for (int64_t step = 1; step <= 3; ++step) {
    const auto prediction = model->step(in.input, in.context, in.positions, id, step, step == 1 ? -0.0f : 0.0f);
    EXPECT_NE(prediction.get(), first.get());
    EXPECT_EQ(prediction->read<uint16_t>(), firstValues) << "step " << step;
    if (step < 3) {
      ASSERT_TRUE(model->textRequest().has_value());
      EXPECT_EQ(model->textRequest()->nextStep, step + 1);
    }
  }
  EXPECT_FALSE(model->textRequest().has_value());
  EXPECT_EQ(model->completedRequestID(), id);
  // A new request projects the new context.
  const auto next = model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 1.0f);
  EXPECT_NE(next->read<uint16_t>(), firstValues);
  EXPECT_FALSE(model->hasFailed());
}

TEST(FluxTransformer, RefusesBrokenContractsAndKeepsTheFailure) {
  struct Case {
    const char* title;
    // Runs calls on a fresh transformer; returns the sentence of the last one.
    std::function<std::string(FluxKlein4BTransformer&, StepInputs&)> run;
    std::string sentence;
  };
  auto call = [](FluxKlein4BTransformer& m, StepInputs& in, const Platform::UUID& id, int64_t step, float t,
                 Tensor context = nullptr) {
    return reasonOf([&] { m.step(in.input, context ? context : in.context, in.positions, id, step, t); });
  };
  const auto id = Platform::UUID::random();
  const std::vector<Case> cases = {
      {"step 4", [&](auto& m, auto& in) { return call(m, in, id, 4, 0.5f); }, kOrdered},
      {"step -1", [&](auto& m, auto& in) { return call(m, in, id, -1, 0.5f); }, kOrdered},
      {"step 1 first", [&](auto& m, auto& in) { return call(m, in, id, 1, 0.5f); }, kStale},
      {"steps 0 then 2",
       [&](auto& m, auto& in) {
         call(m, in, id, 0, 0.5f);
         return call(m, in, id, 2, 0.5f);
       },
       kStale},
      {"step 1 of another request",
       [&](auto& m, auto& in) {
         call(m, in, id, 0, 0.5f);
         return call(m, in, Platform::UUID::random(), 1, 0.5f);
       },
       kStale},
      {"step 1 with an equal but other context",
       [&](auto& m, auto& in) {
         call(m, in, id, 0, 0.5f);
         auto copy = tensor({kText, 1024}, LumoraTensorElement::bfloat16);
         copy->write(in.contextValues);
         return call(m, in, id, 1, 0.5f, copy);
       },
       kStale},
      {"step 0 while a request is open",
       [&](auto& m, auto& in) {
         call(m, in, id, 0, 0.5f);
         return call(m, in, Platform::UUID::random(), 0, 0.5f);
       },
       kUnfinished},
      {"step 0 of the completed request",
       [&](auto& m, auto& in) {
         for (int64_t s = 0; s < 4; ++s) call(m, in, id, s, 0.5f);
         return call(m, in, id, 0, 0.5f);
       },
       kUnfinished},
      {"timestep above 1", [&](auto& m, auto& in) { return call(m, in, id, 0, std::nextafter(1.0f, 2.0f)); },
       kContract},
      {"timestep NaN", [&](auto& m, auto& in) { return call(m, in, id, 0, std::nanf("")); }, kContract},
      {"timestep infinite",
       [&](auto& m, auto& in) { return call(m, in, id, 0, std::numeric_limits<float>::infinity()); }, kContract},
      {"timestep negative", [&](auto& m, auto& in) { return call(m, in, id, 0, -1e-30f); }, kContract},
      {"context of another width",
       [&](auto& m, auto& in) { return call(m, in, id, 0, 0.5f, tensor({kText, 512}, LumoraTensorElement::bfloat16)); },
       kContract},
      {"positions of BF16",
       [&](auto& m, auto& in) {
         in.positions = tensor({kImages + kText, 4}, LumoraTensorElement::bfloat16);
         return call(m, in, id, 0, 0.5f);
       },
       kContract},
      {"input of other rows",
       [&](auto& m, auto& in) {
         in.input = tensor({kImages + 1, 128}, LumoraTensorElement::bfloat16);
         return call(m, in, id, 0, 0.5f);
       },
       kContract},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    StepInputs in;
    auto model = transformer();
    EXPECT_EQ(c.run(*model, in), c.sentence);
    EXPECT_TRUE(model->hasFailed());
    // Every later call, however valid, throws the first failure again.
    StepInputs fresh;
    EXPECT_EQ(reasonOf([&] { model->step(fresh.input, fresh.context, fresh.positions, Platform::UUID::random(), 0, 0.5f); }),
              c.sentence);
  }
}

TEST(FluxTransformer, RefusesASecondStepWhileOneRunsAndLetsTheFirstFinish) {
  // A step takes far longer than starting a thread, so the two calls nearly always overlap; on a
  // machine so loaded that they did not, the attempt is repeated with a fresh transformer.
  bool overlapped = false;
  for (int attempt = 0; attempt < 5 && !overlapped; ++attempt) {
    StepInputs in;
    auto model = transformer();
    std::latch start(2);
    std::string reasons[2];
    auto run = [&](int i) {
      start.arrive_and_wait();
      reasons[i] =
          reasonOf([&] { model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f); });
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    if (reasons[0] != kInFlight && reasons[1] != kInFlight) {
      // No overlap: the later call met the open request of the earlier one.
      EXPECT_TRUE(reasons[0] == kUnfinished || reasons[1] == kUnfinished) << reasons[0] << " / " << reasons[1];
      continue;
    }
    overlapped = true;
    EXPECT_TRUE(reasons[0].empty() || reasons[1].empty()) << reasons[0] << " / " << reasons[1];
    // The refused call changed nothing: the running step completed and opened its request.
    EXPECT_FALSE(model->hasFailed());
    EXPECT_TRUE(model->textRequest().has_value());
  }
  EXPECT_TRUE(overlapped);
}

TEST(FluxTransformer, RecordsCancellationAsItsFailure) {
  StepInputs in;
  auto model = transformer();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f, stop.get_token()),
               LumoraCore::CancellationError);
  EXPECT_THROW(model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f),
               LumoraCore::CancellationError);
}

TEST(FluxTransformer, TheNumericsFlagFailsTheStep) {
  StepInputs in;
  auto model = transformer();
  // A projection that met a non-finite value before this step.
  const uint32_t raised = 1;
  std::memcpy(model->workspace().projection->invalid()->contents(), &raised, sizeof raised);
  EXPECT_EQ(reasonOf([&] { model->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f); }),
            "Native FLUX projection produced invalid numerics.");
  EXPECT_TRUE(model->hasFailed());

  // A latent that overflows inside the step raises the flag on the GPU.
  auto fresh = transformer();
  in.input->write(std::vector<uint16_t>(kImages * 128, 0x7f70));  // about 3e38
  EXPECT_EQ(reasonOf([&] { fresh->step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f); }),
            "Native FLUX projection produced invalid numerics.");
}

TEST(FluxTransformer, NamesAMissingProjectionOrNorm) {
  StepInputs in;
  auto withoutLinear = weights(FluxProjectionStorage::bf16);
  withoutLinear.projections.erase("final_layer.linear");
  FluxKlein4BTransformer a(withoutLinear, kImages, kText);
  EXPECT_EQ(reasonOf([&] { a.step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f); }),
            "Native FLUX projection is absent: final_layer.linear");
  auto withoutNorm = weights(FluxProjectionStorage::bf16);
  withoutNorm.norms.erase("single_blocks.1.norm.key_norm.scale");
  FluxKlein4BTransformer b(withoutNorm, kImages, kText);
  EXPECT_EQ(reasonOf([&] { b.step(in.input, in.context, in.positions, Platform::UUID::random(), 0, 0.5f); }),
            "Native FLUX Q/K norm is absent: single_blocks.1.norm");
}

TEST(FluxTransformerWorkspace, AllocatesEveryPlannedTensorUnderItsLabel) {
  FluxKlein4BTransformerWorkspace workspace(TestSupport::gpuDevice(), kImages, kText, FluxTesting::tiny());
  const LumoraInference::FluxKlein4BTransformerAllocationPlan plan(kImages, kText, FluxTesting::tiny());
  const LumoraTensorBuffer* buffers[] = {
      &workspace.embedding,       &workspace.timeHidden,      &workspace.vector,          &workspace.activatedVector,
      &workspace.imageModulation, &workspace.textModulation,  &workspace.singleModulation, &workspace.finalModulation,
      &workspace.image,           &workspace.text,            &workspace.initialText,     &workspace.imageNormalized,
      &workspace.textNormalized,  &workspace.imageQKV,        &workspace.textQKV,         &workspace.imageAttention,
      &workspace.textAttention,   &workspace.imageWide,       &workspace.textWide,        &workspace.imageMLP,
      &workspace.textMLP,         &workspace.imageUpdate,     &workspace.textUpdate,      &workspace.joint,
      &workspace.jointNormalized, &workspace.jointWide,       &workspace.jointLinear2Input, &workspace.jointUpdate,
      &workspace.query,           &workspace.key,             &workspace.value,           &workspace.attention};
  ASSERT_EQ(plan.tensors.size(), std::size(buffers));
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    EXPECT_EQ(buffers[i]->buffer()->label(), "flux.klein." + plan.tensors[i].name);
    EXPECT_EQ(buffers[i]->shape(), plan.tensors[i].shape());
  }
  EXPECT_EQ(workspace.projection->maximumTokens(), kImages + kText);
  EXPECT_EQ(workspace.projection->maximumColumns(), 1024);
  EXPECT_EQ(reasonOf([] { FluxKlein4BTransformerWorkspace(TestSupport::gpuDevice(), 0, 4); }),
            "Invalid native FLUX transformer token dimensions: images=0, text=4, maximumTotal=77672");
}
