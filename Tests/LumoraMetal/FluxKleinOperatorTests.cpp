// The FLUX model operators' checks, records, bindings and grids (their arithmetic is compared
// with the references in FluxKleinKernelTests).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/FluxKlein4BModelOperators.h"
#include "FluxKleinTesting.h"

using namespace FluxKleinTesting;
using LumoraMetal::FluxKlein4BModelOperators;
using LumoraMetal::Metal4DispatchOperation;

namespace {

const std::optional<std::string> kContract("Native FLUX graph tensor, scale or slice contract mismatch.");

// Opens the pipeline dictionary to show what a missing kernel reports.
class OperatorsWithoutKernel : public FluxKlein4BModelOperators {
 public:
  explicit OperatorsWithoutKernel(const std::string& kernel) : FluxKlein4BModelOperators(FluxKleinTesting::library(), FluxKleinTesting::workspace(8, 1024)) {
    forgetPipeline(kernel);
  }
};

FluxKlein4BModelOperators& operators() {
  static auto* shared = new FluxKlein4BModelOperators(library(), workspace(8, 1024));
  return *shared;
}

std::vector<uint32_t> words(const Metal4DispatchOperation& operation, size_t index) {
  const auto& buffer = operation.bindings.at(index).asBuffer()->buffer;
  std::vector<uint32_t> result(buffer->length() / 4);
  std::memcpy(result.data(), buffer->contents(), result.size() * 4);
  return result;
}

}  // namespace

TEST(FluxModelOperators, ConstructionBuildsTheKernelTable) {
  const auto& pipelines = operators().pipelines();
  ASSERT_EQ(pipelines.size(), 8u);
  for (const auto& entry : FluxKlein4BModelOperators::kernelTable()) {
    auto found = pipelines.find(entry.function);
    ASSERT_NE(found, pipelines.end()) << entry.function;
    EXPECT_EQ(found->second->functionName(), entry.function);
    EXPECT_EQ(found->second->requiredThreadsPerThreadgroup(), (mtl::Size{entry.threadgroupWidth, 1, 1}));
  }
}

TEST(FluxModelOperators, AMissingPipelineIsNamed) {
  OperatorsWithoutKernel operators("flux_klein_silu");
  auto x = tensor(2, 8);
  EXPECT_EQ(refusal([&] { operators.silu(x, x); }),
            std::optional<std::string>("Native FLUX graph pipeline is absent: flux_klein_silu"));
}

TEST(FluxModelOperators, ContractRefusalsAndTheirAcceptedNeighbours) {
  auto& ops = operators();
  auto x = tensor(3, 3072);
  auto y = tensor(3, 3072);
  auto modulation = tensor(1, 18432);
  auto twoRowModulation = tensor(2, 9216);
  auto mlpIn = tensor(3, 27648);
  auto mlpOut = tensor(3, 12288);
  auto qkv = tensor(3, 9216);
  auto q = tensor(5, 3072), k = tensor(5, 3072), v = tensor(5, 3072), o = tensor(5, 3072);
  auto positions = tensor(5, 4, LumoraTensorElement::float32);
  auto scale256 = zeros(256), scale255 = zeros(255);
  auto embedding = tensor(1, 256);
  struct Case {
    const char* name;
    std::function<void()> call;
    bool accepted;
  } cases[] = {
      {"norm", [&] { ops.modulatedNorm(x, modulation, 18432 - 6144, y); }, true},
      {"norm offset one past", [&] { ops.modulatedNorm(x, modulation, 18432 - 6143, y); }, false},
      {"norm negative offset", [&] { ops.modulatedNorm(x, modulation, -1, y); }, false},
      {"norm width 3071", [&] { ops.modulatedNorm(tensor(3, 3071), modulation, 0, tensor(3, 3071)); }, false},
      {"norm two modulation rows", [&] { ops.modulatedNorm(x, twoRowModulation, 0, y); }, false},
      {"norm shapes differ", [&] { ops.modulatedNorm(x, modulation, 0, tensor(4, 3072)); }, false},
      {"norm float32 input",
       [&] { ops.modulatedNorm(tensor(3, 3072, LumoraTensorElement::float32), modulation, 0, y); }, false},
      {"silu in place", [&] { ops.silu(x, x); }, true},
      {"silu shapes differ", [&] { ops.silu(x, tensor(3, 3071)); }, false},
      {"swiglu single block", [&] { ops.swiglu(mlpIn, 9216, mlpOut, 3072); }, true},
      {"swiglu input slice past the end", [&] { ops.swiglu(mlpIn, 9217, mlpOut, 3072); }, false},
      {"swiglu output slice past the end", [&] { ops.swiglu(mlpIn, 0, mlpOut, 3073); }, false},
      {"swiglu rows differ", [&] { ops.swiglu(mlpIn, 0, tensor(2, 9216), 0); }, false},
      {"swiglu same buffer", [&] { ops.swiglu(mlpIn, 0, mlpIn, 0); }, false},
      {"residual", [&] { ops.gatedResidual(x, y, modulation, 15360); }, true},
      {"residual gate past the end", [&] { ops.gatedResidual(x, y, modulation, 15361); }, false},
      {"residual same buffer", [&] { ops.gatedResidual(x, x, modulation, 0); }, false},
      {"copy", [&] { ops.copyRows(x, 1, q, 3, 2, 3072); }, true},
      {"copy zero rows", [&] { ops.copyRows(x, 0, q, 0, 0, 8); }, false},
      {"copy zero columns", [&] { ops.copyRows(x, 0, q, 0, 1, 0); }, false},
      {"copy source rows past the end", [&] { ops.copyRows(x, 2, q, 0, 2, 8); }, false},
      {"copy destination rows past the end", [&] { ops.copyRows(x, 0, q, 4, 2, 8); }, false},
      {"copy wider than the destination", [&] { ops.copyRows(mlpIn, 0, q, 0, 1, 3073); }, false},
      {"copy same buffer", [&] { ops.copyRows(x, 0, x, 1, 1, 8); }, false},
      {"rope", [&] { ops.qkNormRoPE(qkv, scale256, scale256, positions, q, k, v, 2); }, true},
      {"rope wider qkv", [&] { ops.qkNormRoPE(mlpIn, scale256, scale256, positions, q, k, v, 0); }, true},
      {"rope key scale 255 bytes", [&] { ops.qkNormRoPE(qkv, scale256, scale255, positions, q, k, v, 0); }, false},
      {"rope query is value", [&] { ops.qkNormRoPE(qkv, scale256, scale256, positions, q, k, q, 0); }, false},
      {"rope bf16 positions",
       [&] { ops.qkNormRoPE(qkv, scale256, scale256, tensor(5, 4), q, k, v, 0); }, false},
      {"rope positions rows", [&] {
         ops.qkNormRoPE(qkv, scale256, scale256, tensor(4, 4, LumoraTensorElement::float32), q, k, v, 0);
       }, false},
      {"rope rows past the end", [&] { ops.qkNormRoPE(qkv, scale256, scale256, positions, q, k, v, 3); }, false},
      {"rope narrow qkv", [&] { ops.qkNormRoPE(x, scale256, scale256, positions, q, k, v, 0); }, false},
      {"attention", [&] { ops.jointAttention(q, k, v, o, 5, 0); }, true},
      {"attention no segment", [&] { ops.jointAttention(q, k, v, o, 0, 0); }, false},
      {"attention segment past the end", [&] { ops.jointAttention(q, k, v, o, 3, 3); }, false},
      {"attention shared buffer", [&] { ops.jointAttention(q, k, q, o, 1, 0); }, false},
      {"attention shapes differ", [&] { ops.jointAttention(q, k, v, x, 1, 0); }, false},
      {"timestep 1", [&] { ops.timestepEmbedding(embedding, 1.0f); }, true},
      {"timestep 0", [&] { ops.timestepEmbedding(embedding, 0.0f); }, true},
      {"timestep -0", [&] { ops.timestepEmbedding(embedding, -0.0f); }, true},
      {"timestep just above 1", [&] { ops.timestepEmbedding(embedding, std::nextafter(1.0f, 2.0f)); }, false},
      {"timestep -0.5", [&] { ops.timestepEmbedding(embedding, -0.5f); }, false},
      {"timestep NaN", [&] { ops.timestepEmbedding(embedding, std::numeric_limits<float>::quiet_NaN()); }, false},
      {"timestep infinity", [&] { ops.timestepEmbedding(embedding, std::numeric_limits<float>::infinity()); }, false},
      {"timestep output shape", [&] { ops.timestepEmbedding(tensor(2, 128), 0.5f); }, false},
  };
  for (const auto& c : cases) {
    auto sentence = refusal(c.call);
    if (c.accepted) {
      EXPECT_FALSE(sentence) << c.name << ": " << sentence.value_or("");
    } else {
      EXPECT_EQ(sentence, kContract) << c.name;
    }
  }
}

TEST(FluxModelOperators, RecordsBindingsAndGrids) {
  auto& ops = operators();
  const auto flag = ops.workspace()->invalid();
  auto x = tensor(3, 3072), y = tensor(3, 3072);
  auto modulation = tensor(1, 18432);
  auto mlpIn = tensor(3, 27648), mlpOut = tensor(3, 12288);
  auto qkv = tensor(3, 9216);
  auto q = tensor(300, 3072), k = tensor(300, 3072), v = tensor(300, 3072), o = tensor(300, 3072);
  auto positions = tensor(300, 4, LumoraTensorElement::float32);
  auto scale = zeros(256);
  struct Case {
    const char* name;
    Metal4DispatchOperation op;
    const char* kernel;
    mtl::Size grid;
    int64_t threads;
    std::vector<std::shared_ptr<mtl::Buffer>> leading;  // bindings before the record
    bool flagged;
    std::vector<uint32_t> record;
  } cases[] = {
      {"norm", ops.modulatedNorm(x, modulation, 9216, y), "flux_klein_modulated_norm", {3, 1, 1}, 256,
       {x.buffer(), modulation.buffer(), y.buffer()}, true, {3, 3072, 0, 9216, 0, 0, 0, 0}},
      {"silu", ops.silu(x, y), "flux_klein_silu", {36, 1, 1}, 256, {x.buffer(), y.buffer()}, true,
       {3, 3072, 0, 0, 0, 0, 0, 0}},
      {"swiglu", ops.swiglu(mlpIn, 9216, mlpOut, 3072), "flux_klein_swiglu", {108, 1, 1}, 256,
       {mlpIn.buffer(), mlpOut.buffer()}, true, {3, 9216, 27648, 12288, 9216, 3072, 0, 0}},
      {"residual", ops.gatedResidual(x, y, modulation, 6144), "flux_klein_gated_residual", {36, 1, 1}, 256,
       {x.buffer(), y.buffer(), modulation.buffer()}, true, {3, 3072, 0, 6144, 0, 0, 0, 0}},
      {"copy", ops.copyRows(mlpIn, 1, q, 7, 2, 100), "flux_klein_copy_rows", {1, 1, 1}, 256,
       {mlpIn.buffer(), q.buffer()}, false, {2, 100, 27648, 3072, 1, 7, 0, 0}},
      {"rope", ops.qkNormRoPE(qkv, scale, scale, positions, q, k, v, 297), "flux_klein_qk_norm_rope", {72, 1, 1}, 128,
       {qkv.buffer(), scale, scale, positions.buffer(), q.buffer(), k.buffer(), v.buffer()}, true,
       {3, 128, 9216, 3072, 0, 297, 0, 0}},
      {"attention", ops.jointAttention(q, k, v, o, 17, 0), "flux_klein_joint_attention_staged8", {3, 24, 1}, 256,
       {q.buffer(), k.buffer(), v.buffer(), o.buffer()}, true, {300, 17, 0, 0x3db504f3u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernelOf(c.op), c.kernel);
    EXPECT_EQ(c.op.threadgroups, c.grid);
    EXPECT_EQ(c.op.threadsPerThreadgroup, (mtl::Size{c.threads, 1, 1}));
    EXPECT_EQ(c.op.threadgroupMemoryLength, 0);
    EXPECT_TRUE(c.op.barrierBefore);
    EXPECT_FALSE(c.op.executionOnlyBarrier);
    ASSERT_EQ(c.op.bindings.size(), c.leading.size() + (c.flagged ? 2 : 1));
    for (size_t i = 0; i < c.leading.size(); ++i) EXPECT_EQ(c.op.bindings[i].asBuffer()->buffer, c.leading[i]) << i;
    for (const auto& binding : c.op.bindings) EXPECT_EQ(binding.asBuffer()->offset, 0);
    EXPECT_EQ(words(c.op, c.leading.size()), c.record);
    if (c.flagged) {
      EXPECT_EQ(c.op.bindings.back().asBuffer()->buffer, flag);
    }
  }
  auto embedding = tensor(1, 256);
  auto timestep = ops.timestepEmbedding(embedding, 0.25f);
  EXPECT_EQ(timestep.threadgroups, (mtl::Size{1, 1, 1}));
  EXPECT_EQ(timestep.threadsPerThreadgroup, (mtl::Size{128, 1, 1}));
  ASSERT_EQ(timestep.bindings.size(), 3u);
  float recorded;
  ASSERT_EQ(timestep.bindings[1].asBuffer()->buffer->length(), 4u);
  std::memcpy(&recorded, timestep.bindings[1].asBuffer()->buffer->contents(), 4);
  EXPECT_EQ(recorded, 0.25f);
  EXPECT_EQ(timestep.bindings[2].asBuffer()->buffer, flag);
}

TEST(FluxModelOperators, EachCallMakesItsOwnRecord) {
  auto x = tensor(2, 3072);
  auto first = operators().silu(x, x);
  auto second = operators().silu(x, x);
  EXPECT_NE(first.bindings[2].asBuffer()->buffer, second.bindings[2].asBuffer()->buffer);
}

TEST(FluxModelOperators, ANarrowerGeometryFollowsItsOwnWidths) {
  using Geometry = FluxKlein4BModelOperators::Geometry;
  for (Geometry bad : {Geometry{300, 768}, Geometry{256, 100}, Geometry{3328, 9216}, Geometry{3072, 9472},
                       Geometry{0, 768}}) {
    EXPECT_EQ(refusal([&] { FluxKlein4BModelOperators(library(), workspace(8, 1024), bad); }), kContract);
  }
  FluxKlein4BModelOperators narrow(library(), workspace(8, 1024), Geometry{256, 768});
  EXPECT_EQ(narrow.geometry().heads(), 2);
  auto x = tensor(3, 256), y = tensor(3, 256), modulation = tensor(1, 1536);
  EXPECT_EQ(refusal([&] { narrow.modulatedNorm(x, modulation, 1536 - 512, y); }), std::nullopt);
  EXPECT_EQ(refusal([&] { narrow.modulatedNorm(tensor(3, 3072), modulation, 0, tensor(3, 3072)); }), kContract);
  EXPECT_EQ(refusal([&] { narrow.swiglu(tensor(3, 1536), 0, tensor(3, 768), 0); }), std::nullopt);
  auto q = tensor(5, 256), k = tensor(5, 256), v = tensor(5, 256), o = tensor(5, 256);
  const auto attention = narrow.jointAttention(q, k, v, o, 2, 0);
  EXPECT_EQ(attention.threadgroups, (mtl::Size{1, 2, 1}));
  auto scale = zeros(256);
  const auto rope = narrow.qkNormRoPE(tensor(5, 768), scale, scale, tensor(5, 4, LumoraTensorElement::float32), q, k,
                                      v, 0);
  EXPECT_EQ(rope.threadgroups, (mtl::Size{10, 1, 1}));
  EXPECT_EQ(words(rope, 7), (std::vector<uint32_t>{5, 128, 768, 256, 0, 0, 0, 0}));
}
