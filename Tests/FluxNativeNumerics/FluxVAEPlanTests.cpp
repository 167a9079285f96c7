#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "FluxNativeNumerics/FluxNativeNumerics.h"

namespace {

struct Built {
  std::unique_ptr<FluxVAEPlan> plan = std::make_unique<FluxVAEPlan>();
  int32_t status = 0;
  std::string message;
};

Built build(std::uint32_t width, std::uint32_t height, std::uint32_t encoder) {
  Built b;
  char message[1024] = {};
  std::memset(b.plan.get(), 0xAB, sizeof(FluxVAEPlan));  // the builder must clear it
  b.status = fluxVAEBuildPlan(width, height, encoder, b.plan.get(), message, sizeof message);
  b.message = message;
  return b;
}

const FluxVAEOperation* find(const FluxVAEPlan& plan, const std::string& name) {
  for (std::uint32_t i = 0; i < plan.operationCount; ++i) {
    if (name == plan.operations[i].name) return &plan.operations[i];
  }
  return nullptr;
}

}  // namespace

TEST(FluxVAEPlan, RejectsBadDimensionsAndDirections) {
  const std::string sentence = "FLUX VAE requires actual image dimensions64...4096 divisible16";
  for (auto [w, h, e] : {std::tuple{4112u, 64u, 0u}, std::tuple{64u, 72u, 1u}, std::tuple{48u, 64u, 0u},
                         std::tuple{64u, 64u, 2u}}) {
    Built b = build(w, h, e);
    EXPECT_EQ(b.status, -1);
    EXPECT_EQ(b.message, sentence);
  }
  char message[128] = {};
  EXPECT_EQ(fluxVAEBuildPlan(64, 64, 0, nullptr, message, sizeof message), -1);
  EXPECT_EQ(std::string(message), sentence);
}

TEST(FluxVAEPlan, DecoderShapesAndStructure) {
  Built b = build(1024, 768, 0);
  ASSERT_EQ(b.status, 0) << b.message;
  const FluxVAEPlan& plan = *b.plan;
  EXPECT_EQ(plan.tensorCount, 116u);
  EXPECT_EQ(plan.operationCount, 115u);
  const FluxVAETensor& in = plan.tensors[plan.inputTensor];
  EXPECT_EQ(plan.inputTensor, 0u);
  EXPECT_EQ((std::tuple{in.width, in.height, in.channels}), (std::tuple{128u, 96u, 32u}));
  const FluxVAETensor& out = plan.tensors[plan.outputTensor];
  EXPECT_EQ(plan.outputTensor, 115u);
  EXPECT_EQ((std::tuple{out.width, out.height, out.channels}), (std::tuple{1024u, 768u, 3u}));

  const FluxVAEOperation& first = plan.operations[0];
  EXPECT_EQ(std::string(first.name), "post_quant_conv");
  EXPECT_EQ(first.kind, 1u);
  EXPECT_EQ(first.kernel, 1u);
  EXPECT_EQ(first.outputChannels, 32u);
  EXPECT_EQ(first.scale, 1u);
  EXPECT_NE(find(plan, "decoder.up_blocks.2.resnets.0.conv_shortcut"), nullptr);
  EXPECT_EQ(find(plan, "decoder.up_blocks.0.resnets.0.conv_shortcut"), nullptr);
  const FluxVAEOperation* up = find(plan, "decoder.up_blocks.1.upsamplers.0.conv");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->scale, 2u);
  EXPECT_EQ(up->outputWidth, 2 * plan.tensors[up->input].width);
  EXPECT_EQ(find(plan, "decoder.up_blocks.3.upsamplers.0.conv"), nullptr);
  const FluxVAEOperation* attention = nullptr;
  for (std::uint32_t i = 0; i < plan.operationCount; ++i) {
    if (plan.operations[i].kind == FluxVAEOperationAttention) attention = &plan.operations[i];
  }
  ASSERT_NE(attention, nullptr);
  EXPECT_EQ(std::string(plan.operations[attention->input - 1].name), "decoder.mid_block.attentions.0.to_q");
  EXPECT_EQ(std::string(plan.operations[attention->auxiliary - 1].name), "decoder.mid_block.attentions.0.to_k");
  EXPECT_EQ(std::string(plan.operations[attention->scale - 1].name), "decoder.mid_block.attentions.0.to_v");
  EXPECT_EQ(attention->outputChannels, 512u);
}

TEST(FluxVAEPlan, EncoderShapesAndStructure) {
  Built b = build(1024, 768, 1);
  ASSERT_EQ(b.status, 0) << b.message;
  const FluxVAEPlan& plan = *b.plan;
  EXPECT_EQ(plan.tensorCount, 88u);
  EXPECT_EQ(plan.operationCount, 87u);
  const FluxVAETensor& in = plan.tensors[plan.inputTensor];
  EXPECT_EQ((std::tuple{in.width, in.height, in.channels}), (std::tuple{1024u, 768u, 3u}));
  const FluxVAETensor& out = plan.tensors[plan.outputTensor];
  EXPECT_EQ((std::tuple{out.width, out.height, out.channels}), (std::tuple{128u, 96u, 64u}));
  EXPECT_EQ(std::string(plan.operations[0].name), "encoder.conv_in");
  EXPECT_EQ(plan.operations[0].kernel, 3u);
  EXPECT_EQ(plan.operations[0].outputChannels, 128u);
  EXPECT_EQ(std::string(plan.operations[plan.operationCount - 1].name), "quant_conv");
  int downsamplers = 0;
  for (std::uint32_t i = 0; i < plan.operationCount; ++i) {
    const FluxVAEOperation& op = plan.operations[i];
    if (op.kind != FluxVAEOperationConvolutionStride2) continue;
    ++downsamplers;
    EXPECT_EQ(op.kernel, 3u);
    EXPECT_EQ(op.outputWidth * 2, plan.tensors[op.input].width);
    EXPECT_EQ(op.inputChannels, op.outputChannels);
  }
  EXPECT_EQ(downsamplers, 3);
}

TEST(FluxVAEPlan, InvariantsHoldForEverySizeAndDirection) {
  for (std::uint32_t encoder : {0u, 1u}) {
    for (auto [w, h] : {std::pair{64u, 64u}, std::pair{4096u, 4096u}, std::pair{80u, 4096u}}) {
      Built b = build(w, h, encoder);
      ASSERT_EQ(b.status, 0) << b.message;
      const FluxVAEPlan& plan = *b.plan;
      std::size_t longest = 0;
      std::string longestName;
      for (std::uint32_t i = 0; i < plan.operationCount; ++i) {
        const FluxVAEOperation& op = plan.operations[i];
        ASSERT_EQ(op.output, i + 1);
        EXPECT_LT(op.input, op.output);
        if (op.kind == FluxVAEOperationResidualAdd) {
          EXPECT_LT(op.auxiliary, op.output);
        }
        if (op.kind == FluxVAEOperationAttention) {
          EXPECT_LT(op.auxiliary, op.output);
          EXPECT_LT(op.scale, op.output);
        }
        EXPECT_EQ(op.outputWidth, plan.tensors[op.output].width);
        EXPECT_EQ(op.outputHeight, plan.tensors[op.output].height);
        EXPECT_EQ(op.inputChannels, plan.tensors[op.input].channels);
        EXPECT_EQ(op.outputChannels, plan.tensors[op.output].channels);
        const std::size_t length = std::strlen(op.name);
        for (std::size_t k = length; k < sizeof op.name; ++k) ASSERT_EQ(op.name[k], 0);
        if (length > longest) {
          longest = length;
          longestName = op.name;
        }
      }
      // The longest names are the shortcut convolutions of encoder down blocks 1 and 2.
      if (encoder == 1) {
        EXPECT_EQ(longest, 45u);
        EXPECT_EQ(longestName, "encoder.down_blocks.1.resnets.0.conv_shortcut");
      } else {
        EXPECT_LE(longest, 45u);
      }
      // Records beyond the counts stay zero.
      const FluxVAETensor zeroTensor{};
      EXPECT_EQ(std::memcmp(&plan.tensors[plan.tensorCount], &zeroTensor, sizeof zeroTensor), 0);
      FluxVAEOperation zeroOperation;
      std::memset(&zeroOperation, 0, sizeof zeroOperation);
      EXPECT_EQ(std::memcmp(&plan.operations[plan.operationCount], &zeroOperation, sizeof zeroOperation), 0);
      EXPECT_EQ(std::memcmp(&plan.operations[255], &zeroOperation, sizeof zeroOperation), 0);
    }
  }
}
