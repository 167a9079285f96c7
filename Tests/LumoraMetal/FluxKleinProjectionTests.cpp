// The FLUX projection workspace and projections: plan limits, weight validation, the choice of
// kernel and grid, the operations' bindings, and the numerics flag's lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/FluxKlein4BMetalProjection.h"
#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/FluxKleinProjectionError.h"
#include "FluxKleinTesting.h"

using namespace FluxKleinTesting;
using LumoraMetal::FluxKlein4BMetalProjection;
using LumoraMetal::FluxKlein4BProjectionWorkspace;
using LumoraMetal::FluxKleinProjectionError;
using Plan = LumoraMetal::FluxKlein4BProjectionWorkspace::AllocationPlan;

namespace {

std::shared_ptr<mtl::Buffer> bf16Weights(int64_t rows, int64_t columns) { return zeros(rows * columns * 2); }

std::shared_ptr<mtl::Buffer> scales(int64_t rows, float value = 0.01f) {
  return buffer(std::vector<float>(static_cast<size_t>(rows), value));
}

}  // namespace

TEST(FluxProjectionWorkspace, PlanAcceptsOnlyGroupMultiplesWithinInt32) {
  struct Case {
    int64_t tokens;
    int64_t columns;
    bool accepted;
  } cases[] = {
      {1, 1024, true},       {2097151, 1024, true}, {2097152, 1024, false}, {1, 12288, true},
      {1, 12289, false},     {1, 1536, false},      {0, 1024, false},       {-1, 1024, false},
      {1, 0, false},         {174762, 12288, true}, {174763, 12288, false},
      {int64_t{1} << 31, 1024, false},
  };
  for (const auto& c : cases) {
    auto sentence = refusal([&] { Plan(c.tokens, c.columns); });
    if (c.accepted) {
      EXPECT_FALSE(sentence) << c.tokens << " x " << c.columns;
    } else {
      EXPECT_EQ(sentence, std::optional<std::string>("Invalid FLUX projection workspace dimensions."))
          << c.tokens << " x " << c.columns;
    }
  }
}

TEST(FluxProjectionWorkspace, PlanSizesAndEquality) {
  Plan plan(100, 3072);
  EXPECT_EQ(plan.quantizedBytes, 307200);
  EXPECT_EQ(plan.scalesBytes, 400);
  EXPECT_EQ(plan.invalidBytes, 4);
  EXPECT_EQ(plan.totalBytes(), 307604);
  EXPECT_EQ(plan.largestBytes(), 307200);
  EXPECT_EQ(plan, Plan(100, 3072));
  EXPECT_NE(plan, Plan(101, 3072));
  EXPECT_EQ(Plan(1, 1024).largestBytes(), 1024);
}

TEST(FluxProjectionWorkspace, BuffersAreLabelledSizedAndTheFlagStartsClean) {
  auto space = workspace(7, 2048);
  EXPECT_EQ(space->maximumTokens(), 7);
  EXPECT_EQ(space->maximumColumns(), 2048);
  EXPECT_EQ(space->quantized()->length(), 7u * 2048u);
  EXPECT_EQ(space->scales()->length(), 28u);
  EXPECT_EQ(space->invalid()->length(), 4u);
  EXPECT_EQ(space->quantized()->label(), "flux.klein.activation-int8");
  EXPECT_EQ(space->scales()->label(), "flux.klein.activation-scales");
  EXPECT_EQ(space->invalid()->label(), "flux.klein.invalid-values");
  EXPECT_FALSE(refusal([&] { space->requireFiniteNumerics(); }));
  setFlag(*space, 0x80000000u);
  EXPECT_EQ(refusal([&] { space->requireFiniteNumerics(); }),
            std::optional<std::string>("Native FLUX projection produced invalid numerics."));
}

TEST(FluxProjection, ConstructionChecksInOrder) {
  auto lib = library();
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* sentence;
  } cases[] = {
      // The bounds one at a time: a full 27648 x 12288 weight would need 679 MB.
      {"most rows", [&] { FluxKlein4BMetalProjection(lib, bf16Weights(27648, 1), nullptr, 27648, 1); }, nullptr},
      {"most columns", [&] { FluxKlein4BMetalProjection(lib, bf16Weights(1, 12288), nullptr, 1, 12288); }, nullptr},
      {"too many rows", [&] { FluxKlein4BMetalProjection(lib, bf16Weights(27649, 1), nullptr, 27649, 1); },
       "Invalid native FLUX projection storage or device."},
      {"no columns", [&] { FluxKlein4BMetalProjection(lib, bf16Weights(1, 1), nullptr, 1, 0); },
       "Invalid native FLUX projection storage or device."},
      {"too many columns", [&] { FluxKlein4BMetalProjection(lib, bf16Weights(1, 12289), nullptr, 1, 12289); },
       "Invalid native FLUX projection storage or device."},
      {"BF16 one byte short", [&] { FluxKlein4BMetalProjection(lib, zeros(2 * 64 * 64 - 1), nullptr, 64, 64); },
       "Native FLUX projection weight byte count mismatch."},
      {"int8 with BF16 length", [&] { FluxKlein4BMetalProjection(lib, zeros(2 * 8 * 1024), scales(8), 8, 1024); },
       "Native FLUX projection weight byte count mismatch."},
      {"ConvRot 3000 columns", [&] { FluxKlein4BMetalProjection(lib, zeros(8 * 3000), scales(8), 8, 3000); },
       "Invalid FLUX group-1024 row-scale storage."},
      {"scale buffer too short", [&] { FluxKlein4BMetalProjection(lib, zeros(8 * 1024), scales(7), 8, 1024); },
       "Invalid FLUX group-1024 row-scale storage."},
      {"ConvRot accepted", [&] { FluxKlein4BMetalProjection(lib, zeros(8 * 1024), scales(8), 8, 1024); }, nullptr},
  };
  for (const auto& c : cases) {
    auto sentence = refusal(c.make);
    if (c.sentence) {
      EXPECT_EQ(sentence, std::optional<std::string>(c.sentence)) << c.name;
    } else {
      EXPECT_FALSE(sentence) << c.name << ": " << sentence.value_or("");
    }
  }
}

TEST(FluxProjection, TheFirstBadWeightScaleIsNamedByRow) {
  const float bad[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                       -0.0f};
  for (float value : bad) {
    std::vector<float> values(16, 0.5f);
    values[7] = value;
    values[9] = 0.0f;
    EXPECT_EQ(refusal([&] { FluxKlein4BMetalProjection(library(), zeros(16 * 1024), buffer(values), 16, 1024); }),
              std::optional<std::string>("Invalid FLUX weight scale at row 7."))
        << value;
  }
  std::vector<float> subnormal(16, std::numeric_limits<float>::denorm_min());
  EXPECT_FALSE(refusal([&] { FluxKlein4BMetalProjection(library(), zeros(16 * 1024), buffer(subnormal), 16, 1024); }));
}

TEST(FluxProjection, PipelinesFollowTheWeightForm) {
  FluxKlein4BMetalProjection bf16(library(), bf16Weights(32, 64), nullptr, 32, 64);
  EXPECT_FALSE(bf16.isConvRot());
  EXPECT_EQ(bf16.rotateQuantize(), nullptr);
  EXPECT_EQ(bf16.project()->functionName(), "flux_klein_bf16_projection");
  EXPECT_EQ(bf16.projectWide()->functionName(), "flux_klein_bf16_projection_64x128_4_g16");
  FluxKlein4BMetalProjection convRot(library(), zeros(32 * 1024), scales(32), 32, 1024);
  EXPECT_TRUE(convRot.isConvRot());
  EXPECT_EQ(convRot.rotateQuantize()->functionName(), "flux_klein_rotate_quantize_rows");
  EXPECT_EQ(convRot.project()->functionName(), "flux_klein_w8a8_projection");
  EXPECT_EQ(convRot.projectWide()->functionName(), "flux_klein_w8a8_projection_64x128_4_g16");
}

TEST(FluxProjection, KernelAndGridFollowTheShape) {
  struct Case {
    int64_t rows, columns, tokens;
    bool wide;
    mtl::Size grid;
  } cases[] = {
      {1024, 1024, 1, false, {32, 1, 1}},   {1024, 1024, 2, true, {8, 1, 1}},
      {1023, 1024, 2, false, {32, 1, 1}},   {1024, 1023, 65, false, {32, 2, 1}},
      {3072, 3072, 130, true, {24 * 3, 1, 1}}, {1025, 2048, 64, true, {9, 1, 1}},
      {33, 8, 64, false, {2, 1, 1}},
  };
  auto space = workspace(256, 1024);
  for (const auto& c : cases) {
    FluxKlein4BMetalProjection projection(library(), bf16Weights(c.rows, c.columns), nullptr, c.rows, c.columns);
    auto input = tensor(c.tokens, c.columns);
    auto output = tensor(c.tokens, c.rows);
    auto operations = projection.encode(input, output, *space);
    ASSERT_EQ(operations.size(), 1u);
    const auto& op = operations[0];
    EXPECT_EQ(kernelOf(op), c.wide ? "flux_klein_bf16_projection_64x128_4_g16" : "flux_klein_bf16_projection")
        << c.rows << "x" << c.columns << " T=" << c.tokens;
    EXPECT_EQ(op.threadgroups, c.grid) << c.rows << "x" << c.columns << " T=" << c.tokens;
    EXPECT_EQ(op.threadsPerThreadgroup, (mtl::Size{128, 1, 1}));
    EXPECT_EQ(op.threadgroupMemoryLength, 0);
    EXPECT_TRUE(op.barrierBefore);
    EXPECT_FALSE(op.executionOnlyBarrier);
    ASSERT_EQ(op.bindings.size(), 5u);
    EXPECT_EQ(op.bindings[0].asBuffer()->buffer, projection.weights());
    EXPECT_EQ(op.bindings[1].asBuffer()->buffer, input.buffer());
    EXPECT_EQ(op.bindings[2].asBuffer()->buffer, output.buffer());
    EXPECT_EQ(op.bindings[4].asBuffer()->buffer, space->invalid());
    uint32_t record[3];
    ASSERT_EQ(op.bindings[3].asBuffer()->buffer->length(), sizeof record);
    std::memcpy(record, op.bindings[3].asBuffer()->buffer->contents(), sizeof record);
    EXPECT_EQ(record[0], c.rows);
    EXPECT_EQ(record[1], c.columns);
    EXPECT_EQ(record[2], c.tokens);
    for (const auto& binding : op.bindings) EXPECT_EQ(binding.asBuffer()->offset, 0);
  }
}

TEST(FluxProjection, ConvRotEncodesRotateQuantizeThenProject) {
  auto space = workspace(16, 2048);
  FluxKlein4BMetalProjection projection(library(), zeros(1024 * 2048), scales(1024), 1024, 2048);
  auto input = tensor(5, 2048);
  auto output = tensor(5, 1024);
  auto operations = projection.encode(input, output, *space);
  ASSERT_EQ(operations.size(), 2u);
  const auto& rotate = operations[0];
  EXPECT_EQ(kernelOf(rotate), "flux_klein_rotate_quantize_rows");
  EXPECT_EQ(rotate.threadgroups, (mtl::Size{5, 1, 1}));
  EXPECT_EQ(rotate.threadsPerThreadgroup, (mtl::Size{256, 1, 1}));
  ASSERT_EQ(rotate.bindings.size(), 5u);
  EXPECT_EQ(rotate.bindings[0].asBuffer()->buffer, input.buffer());
  EXPECT_EQ(rotate.bindings[1].asBuffer()->buffer, space->quantized());
  EXPECT_EQ(rotate.bindings[2].asBuffer()->buffer, space->scales());
  EXPECT_EQ(rotate.bindings[4].asBuffer()->buffer, space->invalid());
  const auto& project = operations[1];
  EXPECT_EQ(kernelOf(project), "flux_klein_w8a8_projection_64x128_4_g16");
  EXPECT_EQ(project.threadgroups, (mtl::Size{8, 1, 1}));
  ASSERT_EQ(project.bindings.size(), 7u);
  EXPECT_EQ(project.bindings[0].asBuffer()->buffer, projection.weights());
  EXPECT_EQ(project.bindings[1].asBuffer()->buffer, projection.weightScales());
  EXPECT_EQ(project.bindings[2].asBuffer()->buffer, space->quantized());
  EXPECT_EQ(project.bindings[3].asBuffer()->buffer, space->scales());
  EXPECT_EQ(project.bindings[4].asBuffer()->buffer, output.buffer());
  EXPECT_EQ(project.bindings[5].asBuffer()->buffer, rotate.bindings[3].asBuffer()->buffer);
  EXPECT_EQ(project.bindings[6].asBuffer()->buffer, space->invalid());
  EXPECT_TRUE(project.barrierBefore);
}

TEST(FluxProjection, EncodeContractRefusals) {
  FluxKlein4BMetalProjection bf16(library(), bf16Weights(64, 1024), nullptr, 64, 1024);
  FluxKlein4BMetalProjection convRot(library(), zeros(64 * 2048), scales(64), 64, 2048);
  auto small = workspace(8, 1024);
  auto input = tensor(4, 1024);
  auto output = tensor(4, 64);
  struct Case {
    const char* name;
    std::function<void()> encode;
  } cases[] = {
      {"input width", [&] { bf16.encode(tensor(4, 1000), output, *small); }},
      {"output width", [&] { bf16.encode(input, tensor(4, 65), *small); }},
      {"output rows", [&] { bf16.encode(input, tensor(5, 64), *small); }},
      {"more tokens than the workspace", [&] { bf16.encode(tensor(9, 1024), tensor(9, 64), *small); }},
      {"float32 input", [&] { bf16.encode(tensor(4, 1024, LumoraTensorElement::float32), output, *small); }},
      {"three-entry shape",
       [&] {
         LumoraTensorBuffer cube(TestSupport::gpuDevice(), {1, 4, 1024}, LumoraTensorElement::bfloat16, {}, std::nullopt);
         bf16.encode(cube, output, *small);
       }},
      {"ConvRot wider than the workspace", [&] { convRot.encode(tensor(4, 2048), output, *small); }},
      {"same buffer in and out",
       [&] {
         FluxKlein4BMetalProjection square(library(), bf16Weights(1024, 1024), nullptr, 1024, 1024);
         auto both = tensor(4, 1024);
         square.encode(both, both, *small);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.encode), std::optional<std::string>("Native FLUX projection input/output contract mismatch."))
        << c.name;
  }
  EXPECT_FALSE(refusal([&] { bf16.encode(tensor(8, 1024), tensor(8, 64), *small); }));
}

TEST(FluxProjection, ARaisedFlagRefusesEveryLaterEncode) {
  auto space = workspace(8, 1024);
  FluxKlein4BMetalProjection bf16(library(), bf16Weights(64, 1024), nullptr, 64, 1024);
  FluxKlein4BMetalProjection convRot(library(), zeros(64 * 1024), scales(64), 64, 1024);
  auto input = tensor(4, 1024);
  auto output = tensor(4, 64);
  EXPECT_EQ(bf16.encode(input, output, *space).size(), 1u);
  setFlag(*space, 1);
  const std::optional<std::string> sentence("Native FLUX projection produced invalid numerics.");
  EXPECT_EQ(refusal([&] { bf16.encode(input, output, *space); }), sentence);
  EXPECT_EQ(refusal([&] { convRot.encode(input, output, *space); }), sentence);
  EXPECT_EQ(refusal([&] { space->requireFiniteNumerics(); }), sentence);
  // The contract is checked before the flag.
  EXPECT_EQ(refusal([&] { bf16.encode(input, tensor(4, 63), *space); }),
            std::optional<std::string>("Native FLUX projection input/output contract mismatch."));
  auto fresh = workspace(8, 1024);
  EXPECT_EQ(bf16.encode(input, output, *fresh).size(), 1u);
}
