#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FluxTesting.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraInference/FluxKlein4BWeights.h"
#include "Platform/Json/Json.h"
#include "SafeTensorsKit/SafeTensorsError.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BArchitecture;
using LumoraInference::FluxKlein4BWeights;
using TestSupport::FluxCheckpointTensor;
using TestSupport::FluxProjectionStorage;
using VAETesting::reasonOf;

namespace {

const std::string kPrefix = "model.diffusion_model.";

class FluxWeightsTest : public ::testing::Test {
 protected:
  // Writes the tiny checkpoint after `edit` changed its tensor list, with a pin of its size, and
  // loads it.
  FluxKlein4BWeights load(FluxProjectionStorage storage,
                          const std::function<void(std::vector<FluxCheckpointTensor>&)>& edit = {},
                          int64_t pinDelta = 0) {
    auto tensors = TestSupport::fluxCheckpointTensors(FluxTesting::tinyShape(), storage);
    if (edit) edit(tensors);
    const auto path = directory.path() / "clear.safetensors";
    const int64_t bytes = TestSupport::writeFluxCheckpointTensors(path, FluxTesting::tinyShape(), 7, tensors);
    return FluxKlein4BWeights(path, FluxTesting::pinFor(directory.path() / "resources", bytes + pinDelta),
                              FluxTesting::tiny());
  }
  std::string reason(FluxProjectionStorage storage, const std::function<void(std::vector<FluxCheckpointTensor>&)>& edit) {
    return reasonOf([&] { load(storage, edit); });
  }
  static FluxCheckpointTensor& find(std::vector<FluxCheckpointTensor>& tensors, const std::string& name) {
    auto found = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == kPrefix + name; });
    if (found == tensors.end()) throw std::runtime_error("no tensor " + name);
    return *found;
  }
  // Stores the projection `name` as ConvRot whatever its width.
  static void makeConvRot(std::vector<FluxCheckpointTensor>& tensors, const std::string& name) {
    auto& weight = find(tensors, name + ".weight");
    weight.dtype = "I8";
    const int64_t rows = weight.shape[0], columns = weight.shape[1];
    tensors.push_back({kPrefix + name + ".weight_scale", "F32", {rows, 1}, columns, std::nullopt});
    tensors.push_back({kPrefix + name + ".comfy_quant", "U8", {90}, columns, std::nullopt});
  }

  TestSupport::TemporaryDirectory directory{"flux-weights"};
};

}  // namespace

TEST_F(FluxWeightsTest, TheContractOfTheRealModelHasItsCounts) {
  const auto contract = FluxKlein4BWeights::contract(FluxKlein4BArchitecture::klein4B());
  const auto norms = std::count_if(contract.begin(), contract.end(), [](const auto& e) { return e.isNorm; });
  const auto blocks = std::count_if(contract.begin(), contract.end(), [](const auto& e) {
    return !e.isNorm && (e.name.starts_with("double_blocks.") || e.name.starts_with("single_blocks."));
  });
  EXPECT_EQ(contract.size() - norms, 89u);
  EXPECT_EQ(norms, 60);
  EXPECT_EQ(blocks, 80);
  EXPECT_EQ(contract.front().name, "img_in");
  EXPECT_EQ(contract.back().name, "single_blocks.19.linear2");
  EXPECT_EQ(contract.back().columns, 12288);
}

TEST_F(FluxWeightsTest, LoadsBothStorageFormsUnderNamesWithoutThePrefix) {
  const auto bf16 = load(FluxProjectionStorage::bf16);
  EXPECT_EQ(static_cast<int64_t>(bf16.linears().size()), FluxTesting::tiny().projectionCount());
  const auto& mlp = bf16.linears().at("double_blocks.0.txt_mlp.2");
  EXPECT_EQ(mlp.weight.name, kPrefix + "double_blocks.0.txt_mlp.2.weight");
  EXPECT_EQ(mlp.rowScale, std::nullopt);
  EXPECT_EQ(mlp.rotationGroupSize, std::nullopt);
  EXPECT_EQ(bf16.sourceModelID(), "lumora/flux-klein4b-demo-fast");
  EXPECT_EQ(bf16.sourceRevision(), "a7d3f19c0b2e4d6f8a1c3e5b7d9f0a2c4e6b8d01");
  EXPECT_EQ(bf16.baseModelID(), "lumora/flux-klein4b-demo-base");
  EXPECT_EQ(bf16.baseModelRevision(), "4c1e0a5b2d8f7e6a9b3c0d1e2f3a4b5c6d7e8f90");

  const auto convRot = load(FluxProjectionStorage::convRot);
  const auto& text = convRot.linears().at("txt_in");
  ASSERT_TRUE(text.rowScale.has_value());
  EXPECT_EQ(text.rowScale->shape, (std::vector<int64_t>{256, 1}));
  EXPECT_EQ(text.rotationGroupSize, 1024);
  EXPECT_EQ(convRot.linears().at("single_blocks.1.linear2").rotationGroupSize, 1024);
  EXPECT_EQ(convRot.linears().at("img_in").rotationGroupSize, std::nullopt);
}

TEST_F(FluxWeightsTest, TheDescriptorIsNinetyBytesAndDecodes) {
  const std::string descriptor = TestSupport::fluxConvRotDescriptor();
  EXPECT_EQ(descriptor.size(), 90u);
  const auto quantization = Platform::Json::decode<FluxKlein4BWeights::Quantization>(Platform::Json::parse(descriptor));
  EXPECT_EQ(quantization, (FluxKlein4BWeights::Quantization{"int8_tensorwise", true, 1024, true}));
}

TEST_F(FluxWeightsTest, RefusesAFileOfAnotherSizeBeforeLookingAtTensors) {
  const auto path = directory.path() / "clear.safetensors";
  // Even a file missing most tensors fails on its size first.
  const int64_t bytes = TestSupport::writeFluxCheckpointTensors(
      path, FluxTesting::tinyShape(), 7, {{kPrefix + "img_in.weight", "BF16", {256, 128}, 128, std::nullopt}});
  EXPECT_EQ(reasonOf([&] {
              FluxKlein4BWeights(path, FluxTesting::pinFor(directory.path() / "r", bytes + 1), FluxTesting::tiny());
            }),
            "FLUX clear archive size mismatch: " + std::to_string(bytes));
}

TEST_F(FluxWeightsTest, NamesEveryRefusalOfTheInventory) {
  using Edit = std::function<void(std::vector<FluxCheckpointTensor>&)>;
  struct Case {
    const char* title;
    FluxProjectionStorage storage;
    Edit edit;
    std::string sentence;
  };
  const std::string text = kPrefix + "txt_in";
  const std::vector<Case> cases = {
      {"extra tensor", FluxProjectionStorage::bf16,
       [](auto& t) { t.push_back({"zz.extra", "BF16", {4}, 0, std::nullopt}); },
       "FLUX tensor inventory mismatch. Missing: ; unexpected: zz.extra"},
      {"two extra tensors sorted", FluxProjectionStorage::bf16,
       [](auto& t) {
         t.push_back({"b.extra", "U8", {3}, 0, std::nullopt});
         t.push_back({"a.extra", "F32", {1}, 0, std::nullopt});
       },
       "FLUX tensor inventory mismatch. Missing: ; unexpected: a.extra, b.extra"},
      {"norm of wrong shape", FluxProjectionStorage::bf16,
       [](auto& t) { find(t, "single_blocks.1.norm.key_norm.scale").shape = {64}; },
       "Invalid FLUX Q/K norm: " + kPrefix + "single_blocks.1.norm.key_norm.scale"},
      {"norm in float32", FluxProjectionStorage::bf16,
       [](auto& t) { find(t, "double_blocks.0.img_attn.norm.query_norm.scale").dtype = "F32"; },
       "Invalid FLUX Q/K norm: " + kPrefix + "double_blocks.0.img_attn.norm.query_norm.scale"},
      {"linear of wrong shape", FluxProjectionStorage::bf16,
       [](auto& t) { find(t, "img_in.weight").shape = {256, 64}; },
       "Invalid FLUX linear shape: " + kPrefix + "img_in: [256, 64]"},
      {"linear in float16", FluxProjectionStorage::bf16,
       [](auto& t) { find(t, "time_in.out_layer.weight").dtype = "F16"; },
       "Unsupported FLUX linear dtype: " + kPrefix + "time_in.out_layer: f16"},
      {"linear in float32", FluxProjectionStorage::bf16,
       [](auto& t) { find(t, "final_layer.linear.weight").dtype = "F32"; },
       "Unsupported FLUX linear dtype: " + kPrefix + "final_layer.linear: f32"},
      {"img_in as int8", FluxProjectionStorage::bf16, [](auto& t) { makeConvRot(t, "img_in"); },
       "Invalid FLUX ConvRot storage: " + kPrefix + "img_in"},
      {"time_in.in_layer as int8", FluxProjectionStorage::bf16, [](auto& t) { makeConvRot(t, "time_in.in_layer"); },
       "Invalid FLUX ConvRot storage: " + kPrefix + "time_in.in_layer"},
      {"scale of wrong shape", FluxProjectionStorage::convRot,
       [](auto& t) { find(t, "txt_in.weight_scale").shape = {256}; }, "Invalid FLUX ConvRot storage: " + text},
      {"scale in BF16", FluxProjectionStorage::convRot,
       [](auto& t) { find(t, "txt_in.weight_scale").dtype = "BF16"; }, "Invalid FLUX ConvRot storage: " + text},
      {"descriptor of 91 bytes", FluxProjectionStorage::convRot,
       [](auto& t) { find(t, "txt_in.comfy_quant").shape = {91}; }, "Invalid FLUX ConvRot storage: " + text},
      {"group size 512", FluxProjectionStorage::convRot,
       [](auto& t) { find(t, "txt_in.comfy_quant").bytes = TestSupport::fluxConvRotDescriptor(512) + " "; },
       "Unsupported FLUX ConvRot descriptor: " + text},
      {"other format", FluxProjectionStorage::convRot,
       [](auto& t) {
         find(t, "txt_in.comfy_quant").bytes =
             R"({"format": "int8_blockwise", "convrot": true, "convrot_groupsize": 1024, "per_row": true})";
       },
       "Unsupported FLUX ConvRot descriptor: " + text},
      {"rows without per-row scales", FluxProjectionStorage::convRot,
       [](auto& t) {
         find(t, "txt_in.comfy_quant").bytes =
             R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":1024,"per_row":false})";
       },
       "Unsupported FLUX ConvRot descriptor: " + text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(reason(c.storage, c.edit), c.sentence);
  }
}

TEST_F(FluxWeightsTest, PassesTheReadersErrorsThrough) {
  // An absent contract tensor: the tensor file's not-found error.
  try {
    load(FluxProjectionStorage::bf16, [](auto& t) { t.erase(t.begin() + 3); });
    ADD_FAILURE() << "loaded";
  } catch (const SafeTensorsKit::SafeTensorsError& error) {
    EXPECT_EQ(error.kind(), SafeTensorsKit::SafeTensorsError::Kind::tensorNotFound);
  }
  // A descriptor lacking a key: the JSON decoder's key-not-found error.
  try {
    load(FluxProjectionStorage::convRot, [](auto& t) {
      find(t, "txt_in.comfy_quant").bytes = R"({"format": "int8_tensorwise", "convrot": true, "convrot_groupsize": 1024})";
    });
    ADD_FAILURE() << "loaded";
  } catch (const Platform::Json::DecodingError& error) {
    EXPECT_EQ(error.kind(), Platform::Json::DecodingError::Kind::keyNotFound);
  }
  // A descriptor that is not JSON at all.
  try {
    load(FluxProjectionStorage::convRot, [](auto& t) { find(t, "txt_in.comfy_quant").bytes = "not json"; });
    ADD_FAILURE() << "loaded";
  } catch (const Platform::Json::DecodingError& error) {
    EXPECT_EQ(error.kind(), Platform::Json::DecodingError::Kind::dataCorrupted);
  }
}
