#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraInference/FluxKlein4BRequestPlan.h"
#include "LumoraInference/FluxKlein4BTransformerAllocationPlan.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BArchitecture;
using LumoraInference::FluxKlein4BImageGeometry;
using LumoraInference::FluxKlein4BNativeRequestMode;
using LumoraInference::FluxKlein4BRequestPlan;
using LumoraInference::FluxKlein4BTransformerAllocationPlan;
using VAETesting::reasonOf;
using Mode = FluxKlein4BNativeRequestMode;

namespace {

std::string geometrySentence(int64_t w, int64_t h) {
  return "Native FLUX requires original64...4096 dimensions divisible16, got " + std::to_string(w) + "x" +
         std::to_string(h) + "; no hidden resize";
}
std::string tokenSentence(int64_t images, int64_t text) {
  return "Invalid native FLUX transformer token dimensions: images=" + std::to_string(images) +
         ", text=" + std::to_string(text) + ", maximumTotal=77672";
}

}  // namespace

TEST(FluxArchitecture, TheRealProfileHoldsTheModelsNumbers) {
  const auto& a = FluxKlein4BArchitecture::klein4B();
  EXPECT_EQ(a.hiddenSize, 3072);
  EXPECT_EQ(a.headCount(), 24);
  EXPECT_EQ(a.mlpWidth, 9216);
  EXPECT_EQ(a.contextWidth, 7680);
  EXPECT_EQ(a.doubleBlockCount, 5);
  EXPECT_EQ(a.singleBlockCount, 20);
  EXPECT_EQ(a.projectionCount(), 89);
  EXPECT_EQ(a.normCount(), 60);
  EXPECT_EQ(a.singleLinear1Width(), 27648);
  EXPECT_EQ(a.workspaceColumns, 12288);
  EXPECT_EQ(a.singleLinear2Columns(), a.workspaceColumns);
  EXPECT_EQ(a.ropeAxes, (std::vector<int64_t>{32, 32, 32, 32}));
  // The token budget: the widest tensor stays below 2^31 elements, one more token would not.
  EXPECT_LT(a.maximumTotalTokens * a.singleLinear1Width(), int64_t{1} << 31);
  EXPECT_GE((a.maximumTotalTokens + 1) * a.singleLinear1Width(), int64_t{1} << 31);
}

TEST(FluxTransformerAllocationPlan, MatchesTheWorkedFigures) {
  FluxKlein4BTransformerAllocationPlan plan(4096, 512);
  EXPECT_EQ(plan.tensors.size(), 32u);
  EXPECT_EQ(plan.tensorBytes(), 1022484992);
  EXPECT_EQ(plan.projection.quantizedBytes, 56623104);
  EXPECT_EQ(plan.projection.scalesBytes, 18432);
  EXPECT_EQ(plan.projection.invalidBytes, 4);
  EXPECT_EQ(plan.totalBytes(), 1079126532);
  EXPECT_EQ(plan.largestBufferBytes(), 254803968);
  EXPECT_EQ(plan.tensor("joint-wide").byteCount(), 254803968);
  EXPECT_EQ(plan.tensor("joint-wide").shape(), (std::vector<int64_t>{4608, 27648}));

  FluxKlein4BTransformerAllocationPlan smallest(1, 1);
  EXPECT_EQ(smallest.tensorBytes(), 571904);
  EXPECT_EQ(smallest.largestBufferBytes(), 110592);
  EXPECT_EQ(reasonOf([&] { (void)smallest.tensor("absent"); }), "Native FLUX workspace tensor is not planned: absent");
}

TEST(FluxTransformerAllocationPlan, RefusesTokenCountsOutsideTheBudget) {
  EXPECT_NO_THROW(FluxKlein4BTransformerAllocationPlan(77671, 1));
  const std::pair<int64_t, int64_t> refused[] = {{77672, 1}, {0, 512}, {4096, 0}, {-1, 1}, {1, 77672}, {77000, 673}};
  for (auto [images, text] : refused) {
    EXPECT_EQ(reasonOf([&] { FluxKlein4BTransformerAllocationPlan(images, text); }), tokenSentence(images, text));
  }
}

TEST(FluxRequestPlan, MatchesTheWorkedFigures) {
  FluxKlein4BRequestPlan generate(Mode::generate, 1024, 1024, {});
  EXPECT_EQ(generate.outputImageTokens, 4096);
  EXPECT_EQ(generate.totalImageTokens, 4096);
  EXPECT_EQ(generate.input.positionsShape, (std::vector<int64_t>{4608, 4}));
  EXPECT_EQ(generate.input.contextShape, (std::vector<int64_t>{512, 7680}));
  EXPECT_EQ(generate.input.totalBytes(), 14229504);
  EXPECT_EQ(generate.input.largestBufferBytes(), 7864320);
  EXPECT_EQ(generate.input.stagingBytes(), 4268032);
  EXPECT_EQ(generate.transformer, FluxKlein4BTransformerAllocationPlan(4096, 512));
  EXPECT_TRUE(generate.referenceVAEs.empty());

  FluxKlein4BRequestPlan edit(Mode::edit, 1024, 1024, {FluxKlein4BImageGeometry(1024, 1024)});
  EXPECT_EQ(edit.totalImageTokens, 8192);
  EXPECT_EQ(edit.input.referenceLatentBytes, 1048576);
  EXPECT_EQ(edit.input.referenceRasterBytes, 4194304);
  EXPECT_EQ(edit.input.totalBytes(), 20586496);
  ASSERT_EQ(edit.referenceVAEs.size(), 1u);
  EXPECT_TRUE(edit.referenceVAEs[0].encode);
  EXPECT_FALSE(edit.outputVAE.encode);
}

TEST(FluxRequestPlan, SumsItsBuffersInTheStatedOrder) {
  FluxKlein4BRequestPlan plan(Mode::references, 512, 768, {FluxKlein4BImageGeometry(256, 256)});
  const auto& t = plan.transformer;
  EXPECT_EQ(plan.plannedBytes(), t.tensorBytes() + t.projection.quantizedBytes + t.projection.scalesBytes +
                                     t.projection.invalidBytes + plan.input.totalBytes() +
                                     plan.input.stagingBytes() + plan.vaeWorkingBytes());
  auto working = [](const auto& p) {
    return p.rawInputBytes + p.tensorPoolBytes + p.stride2ColumnsBytes + p.attentionNumeratorBytes +
           p.operationParameterBytes + p.outputConversionBytes;
  };
  EXPECT_EQ(plan.vaeWorkingBytes(), std::max(working(plan.outputVAE), working(plan.referenceVAEs[0])));
  EXPECT_GE(plan.largestBufferBytes(), plan.outputVAE.largestBufferBytes);
  EXPECT_GE(plan.largestBufferBytes(), t.largestBufferBytes());

  // Another picture raises the plan by at least its latent and raster bytes.
  FluxKlein4BRequestPlan more(Mode::references, 512, 768,
                              {FluxKlein4BImageGeometry(256, 256), FluxKlein4BImageGeometry(512, 256)});
  EXPECT_GE(more.plannedBytes() - plan.plannedBytes(), 32 * 16 * 256 + 512 * 256 * 4);

  // The smallest request's largest input buffer is the context.
  FluxKlein4BRequestPlan small(Mode::generate, 64, 64, {});
  EXPECT_EQ(small.input.largestBufferBytes(), 7864320);
}

TEST(FluxRequestPlan, RefusesGeometriesAndCountsWithTheirSentences) {
  EXPECT_NO_THROW(FluxKlein4BRequestPlan(Mode::generate, 64, 64, {}));
  EXPECT_NO_THROW(FluxKlein4BImageGeometry(4096, 4096));
  EXPECT_NO_THROW(FluxKlein4BRequestPlan(Mode::generate, 2048, 4096, {}));
  // The largest geometry passes this plan's own rules; the VAE planner then refuses its decode.
  EXPECT_EQ(reasonOf([] { FluxKlein4BRequestPlan(Mode::generate, 4096, 4096, {}); }).rfind(
                "FLUX VAE tensor exceeds its UInt32 indexing capacity: ", 0),
            0u);
  const std::pair<int64_t, int64_t> refused[] = {{48, 64}, {4112, 64}, {1000, 768}, {64, 4100}};
  for (auto [w, h] : refused) {
    EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::generate, w, h, {}); }), geometrySentence(w, h));
    EXPECT_EQ(reasonOf([&] { FluxKlein4BImageGeometry(w, h); }), geometrySentence(w, h));
  }
  const std::string count = "Native FLUX mode or ordered source/reference count differs";
  const FluxKlein4BImageGeometry small(64, 64);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::generate, 64, 64, {small}); }), count);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::edit, 64, 64, {}); }), count);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::references, 64, 64, {}); }), count);
  const std::vector<FluxKlein4BImageGeometry> eleven(11, small), ten(10, small);
  for (Mode mode : {Mode::generate, Mode::edit, Mode::references}) {
    EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(mode, 64, 64, eleven); }), count);
  }
  EXPECT_NO_THROW(FluxKlein4BRequestPlan(Mode::edit, 64, 64, ten));
  // The count rule is checked before the output geometry.
  EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::edit, 48, 64, {}); }), count);
  // Too many image tokens are refused by the transformer planner, not by a rule of the plan.
  const FluxKlein4BImageGeometry large(4096, 4096);
  EXPECT_EQ(reasonOf([&] { FluxKlein4BRequestPlan(Mode::edit, 2048, 2048, {large}); }),
            tokenSentence(65536 + 16384, 512));
}

TEST(FluxRequestPlan, ChecksTheDeviceLimit) {
  FluxKlein4BRequestPlan plan(Mode::generate, 64, 64, {});
  const int64_t largest = plan.largestBufferBytes();
  EXPECT_NO_THROW(plan.requireDeviceLimit(largest));
  for (int64_t limit : {int64_t{0}, int64_t{-5}, largest - 1}) {
    EXPECT_EQ(reasonOf([&] { plan.requireDeviceLimit(limit); }),
              "Planned FLUX buffer needs " + std::to_string(largest) + " bytes, device limit=" + std::to_string(limit));
  }
}

TEST(FluxRequestPlan, ModesTravelAsTheirRawValues) {
  for (Mode mode : {Mode::generate, Mode::edit, Mode::references}) {
    EXPECT_EQ(LumoraInference::fluxKlein4BNativeRequestModeFromString(LumoraInference::toString(mode)), mode);
  }
  EXPECT_EQ(LumoraInference::fluxKlein4BNativeRequestModeFromString("Generate"), std::nullopt);
}
