#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "LumoraInference/FluxKlein4BVAEWeights.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Support/TemporaryDirectory.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BVAEOperators;
using LumoraInference::FluxKlein4BVAESource;
using LumoraInference::fluxVAETensorInventory;
using VAETesting::reasonOf;

TEST(VAEWeights, InventoryListsTheRealArchitecture) {
  const auto& inventory = fluxVAETensorInventory();
  EXPECT_EQ(inventory.size(), 251u);
  std::set<std::string> names;
  int64_t dataBytes = 0;
  for (const auto& spec : inventory) {
    names.insert(spec.name);
    int64_t count = 1;
    for (int64_t extent : spec.shape) count *= extent;
    dataBytes += count * static_cast<int64_t>(SafeTensorsKit::elementSize(spec.dtype));
  }
  EXPECT_EQ(names.size(), 251u);
  // The real file holds these bytes of data; the rest is its header.
  EXPECT_LT(dataBytes, LumoraInference::kFluxVAEFileBytes);
  EXPECT_GT(dataBytes, LumoraInference::kFluxVAEFileBytes - 40000);
  auto prefixCount = [&](const std::string& prefix) {
    return std::count_if(inventory.begin(), inventory.end(),
                         [&](const auto& spec) { return spec.name.rfind(prefix + ".", 0) == 0; });
  };
  const std::pair<const char*, long> blocks[] = {
      {"encoder.down_blocks.0", 18}, {"encoder.down_blocks.1", 20}, {"encoder.down_blocks.2", 20},
      {"encoder.down_blocks.3", 16}, {"encoder.mid_block", 26},     {"decoder.mid_block", 26},
      {"decoder.up_blocks.0", 26},   {"decoder.up_blocks.1", 26},   {"decoder.up_blocks.2", 28},
      {"decoder.up_blocks.3", 26}};
  long inBlocks = 0;
  for (auto [prefix, count] : blocks) {
    EXPECT_EQ(prefixCount(prefix), count) << prefix;
    inBlocks += count;
  }
  EXPECT_EQ(251 - inBlocks, 19);
  auto shapeOf = [&](const std::string& name) {
    for (const auto& spec : inventory)
      if (spec.name == name) return spec.shape;
    return std::vector<int64_t>{-1};
  };
  EXPECT_EQ(shapeOf("decoder.up_blocks.2.resnets.0.conv_shortcut.weight"), (std::vector<int64_t>{256, 512, 1, 1}));
  EXPECT_EQ(shapeOf("encoder.mid_block.attentions.0.to_out.0.weight"), (std::vector<int64_t>{512, 512}));
  EXPECT_EQ(shapeOf("bn.num_batches_tracked"), std::vector<int64_t>{});
  EXPECT_EQ(shapeOf("decoder.up_blocks.3.upsamplers.0.conv.weight"), std::vector<int64_t>{-1});
}

TEST(VAEWeights, AcceptsTheSyntheticFileOfTheRealSize) {
  const auto& source = VAETesting::source();
  EXPECT_EQ(source.archive().fileSize(), LumoraInference::kFluxVAEFileBytes);
  EXPECT_EQ(source.archive().tensors().size(), 251u);
}

TEST(VAEWeights, RefusesAFileOfAnotherSizeBeforeParsingIt) {
  TestSupport::TemporaryDirectory folder;
  for (int64_t delta : {-1, 1}) {
    // Zero bytes: a parse would fail with the reader's own error, so only the size check speaks.
    auto path = folder / ("size" + std::to_string(delta));
    { std::ofstream(path).put('\0'); }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(LumoraInference::kFluxVAEFileBytes + delta));
    EXPECT_EQ(reasonOf([&] { FluxKlein4BVAESource{path}; }), "Original FLUX.2 BF16 VAE file size differs");
  }
  EXPECT_NE(reasonOf([&] { FluxKlein4BVAESource{folder / "missing"}; }), "");
}

TEST(VAEWeights, RefusesAnotherInventoryOrGeometry) {
  TestSupport::TemporaryDirectory folder;
  using Edit = std::function<void(std::vector<TestSupport::SyntheticTensor>&)>;
  auto find = [](std::vector<TestSupport::SyntheticTensor>& tensors, const std::string& name) -> auto& {
    return *std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; });
  };
  const std::pair<Edit, std::string> cases[] = {
      {[](auto& t) { t.pop_back(); }, "Original FLUX.2 VAE tensor inventory differs"},
      {[](auto& t) { t.push_back({"extra.weight", "BF16", {4}, nullptr}); },
       "Original FLUX.2 VAE tensor inventory differs"},
      {[&](auto& t) { find(t, "quant_conv.bias").name = "quant_conv.biases"; },
       "Original FLUX.2 VAE tensor inventory differs"},
      {[&](auto& t) { find(t, "decoder.conv_out.bias").dtype = "F32"; },
       "Original FLUX.2 VAE tensor geometry/dtype differs: decoder.conv_out.bias"},
      {[&](auto& t) { find(t, "bn.num_batches_tracked").dtype = "BF16"; },
       "Original FLUX.2 VAE tensor geometry/dtype differs: bn.num_batches_tracked"},
      {[&](auto& t) { find(t, "encoder.conv_in.weight").shape = {128, 3, 9}; },
       "Original FLUX.2 VAE tensor geometry/dtype differs: encoder.conv_in.weight"},
  };
  int index = 0;
  for (const auto& [edit, reason] : cases) {
    SCOPED_TRACE(reason);
    auto tensors = VAETesting::syntheticTensors();
    for (auto& tensor : tensors) tensor.fill = nullptr;
    edit(tensors);
    auto path = folder / ("variant" + std::to_string(index++));
    TestSupport::writeSyntheticSafeTensors(path, tensors, LumoraInference::kFluxVAEFileBytes);
    ASSERT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(LumoraInference::kFluxVAEFileBytes));
    EXPECT_EQ(reasonOf([&] { FluxKlein4BVAESource{path}; }), reason);
    std::filesystem::remove(path);
  }
}

TEST(VAEWeights, OperatorsHoldEveryWeightAndTheSixteenPipelines) {
  auto operators = VAETesting::operators();
  EXPECT_EQ(operators->weights().size(), 250u);
  EXPECT_EQ(operators->weights().count("bn.num_batches_tracked"), 0u);
  EXPECT_EQ(operators->pipelines().size(), 16u);
  auto conv = operators->tensor("decoder.conv_out.weight");
  EXPECT_EQ(conv->length(), 3u * 128 * 9 * 2);
  EXPECT_EQ(conv->label(), "flux.vae.decoder.conv_out.weight");
  EXPECT_EQ(VAETesting::readWords(*conv, 3 * 128 * 9), VAETesting::weight("decoder.conv_out.weight"));
  EXPECT_EQ(reasonOf([&] { operators->tensor("bn.num_batches_tracked"); }),
            "FLUX VAE tensor absent: bn.num_batches_tracked");
  EXPECT_EQ(reasonOf([&] { operators->operation("flux_vae_missing", {}, {1, 1, 1}, 256); }),
            "FLUX VAE pipeline absent: flux_vae_missing");
  auto operation = operators->operation("lumora_silu_bf16", {conv, conv}, {3, 1, 1}, 256);
  EXPECT_EQ(operation.threadsPerThreadgroup, (mtl::Size{256, 1, 1}));
  EXPECT_TRUE(operation.barrierBefore);
  EXPECT_FALSE(operation.executionOnlyBarrier);
  EXPECT_EQ(operation.threadgroupMemoryLength, 0);
  EXPECT_EQ(operation.bindings.size(), 2u);
  EXPECT_EQ(operators->library()->name(), "LumoraFluxVAEElementwise+LumoraFluxVAEConvolution");
}

TEST(VAEWeights, RefusesANonFiniteWeightAtItsElement) {
  auto device = TestSupport::gpuDevice();
  struct Case {
    uint16_t value;
    size_t at;
  };
  const Case cases[] = {{0x7F80, 5}, {0xFF80, 0}, {0x7FC1, 9}};
  for (const auto& c : cases) {
    std::vector<uint16_t> values(10, 0x3F80);
    values[c.at] = c.value;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 2);
    EXPECT_EQ(reasonOf([&] { FluxKlein4BVAEOperators::makeWeightBuffer(bytes, device, "w"); }),
              "FLUX VAE nonfinite original tensor: w, element=" + std::to_string(c.at));
  }
  EXPECT_EQ(reasonOf([&] { FluxKlein4BVAEOperators::makeWeightBuffer({}, device, "empty"); }),
            "FLUX VAE weight allocation failed: empty");
  std::vector<uint16_t> finite{0x3F80, 0x7F7F, 0xFF7F};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(finite.data()), 6);
  EXPECT_EQ(VAETesting::readWords(*FluxKlein4BVAEOperators::makeWeightBuffer(bytes, device, "ok"), 3), finite);
}
