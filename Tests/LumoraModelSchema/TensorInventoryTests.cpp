#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "LumoraModelSchema/LumoraNative2NativeTextSchema.h"
#include "SafeTensorsKit/SafeTensorsFile.h"
#include "Support/ErrorPrinting.h"
#include "Support/Fixtures/SafeTensorsBuilder.h"
#include "Support/TemporaryDirectory.h"
#include "Platform/Json/Json.h"

using namespace LumoraModelSchema;
using SafeTensorsKit::SafeTensorDescriptor;
using SafeTensorsKit::SafeTensorDType;
using Schema = LumoraNative2NativeTextSchema;

namespace {

// A descriptor as a file would give it (placement does not matter to the validator).
SafeTensorDescriptor descriptorFor(const std::string& name, SafeTensorDType dtype, std::vector<std::int64_t> shape) {
  SafeTensorDescriptor d;
  d.name = name;
  d.dtype = dtype;
  d.shape = std::move(shape);
  d.elementCount = 1;
  for (std::int64_t v : d.shape) d.elementCount *= static_cast<std::uint64_t>(v);
  d.byteCount = d.elementCount * SafeTensorsKit::elementSize(dtype);
  return d;
}

std::vector<SafeTensorDescriptor> inventoryOf(LumoraTensorDisposition disposition) {
  std::vector<SafeTensorDescriptor> out;
  for (const auto& spec : Schema::tensorSpecifications()) {
    if (spec.disposition == disposition) out.push_back(descriptorFor(spec.name, spec.dtype, spec.shape));
  }
  return out;
}

std::optional<LumoraTensorInventoryError> validationError(const std::vector<SafeTensorDescriptor>& inventory) {
  try {
    Schema::validateInventory(inventory);
    return std::nullopt;
  } catch (const LumoraTensorInventoryError& error) {
    return error;
  }
}

// A small schema with every disposition, for checks against real files.
struct TinySchema : LumoraInferenceTensorSchema<TinySchema> {
  static const std::vector<LumoraTensorSpecification>& tensorSpecifications() {
    static const std::vector<LumoraTensorSpecification> specs = {
        {"w", SafeTensorDType::bf16, {4, 8}, LumoraTensorDisposition::required},
        {"b", SafeTensorDType::f32, {4}, LumoraTensorDisposition::optional},
        {"v", SafeTensorDType::f16, {2, 2}, LumoraTensorDisposition::excluded},
    };
    return specs;
  }
};

}  // namespace

TEST(TextSchema, ListsTheRevisionPinnedInventory) {
  const auto& specs = Schema::tensorSpecifications();
  ASSERT_EQ(specs.size(), 713u);
  EXPECT_EQ(Schema::requiredTensorSpecifications().size(), 398u);
  std::set<std::string> names;
  int excluded = 0;
  for (const auto& spec : specs) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(spec.dtype, SafeTensorDType::bf16);
    excluded += spec.disposition == LumoraTensorDisposition::excluded;
    EXPECT_NE(spec.disposition, LumoraTensorDisposition::optional);
  }
  EXPECT_EQ(excluded, 315);
  EXPECT_EQ(specs[0], (LumoraTensorSpecification{"language_model.embed_tokens.weight", SafeTensorDType::bf16,
                                                 {151936, 2560}, LumoraTensorDisposition::required}));
  EXPECT_EQ(specs[1].name, "language_model.norm.weight");
  EXPECT_EQ(specs[2].name, "language_model.layers.0.input_layernorm.weight");
  EXPECT_EQ(specs[9], (LumoraTensorSpecification{"language_model.layers.0.self_attn.o_proj.weight", SafeTensorDType::bf16,
                                                 {2560, 4096}, LumoraTensorDisposition::required}));
  EXPECT_EQ(specs[2 + 396].name, "visual.blocks.0.attn.proj.bias");
  EXPECT_EQ(specs[2 + 396 + 288].name, "visual.deepstack_merger_list.0.linear_fc1.bias");
  EXPECT_EQ(specs[2 + 396 + 288 + 18 + 4].name, "visual.merger.norm.bias");
  EXPECT_EQ(specs[2 + 396 + 288 + 18 + 4].shape, (std::vector<std::int64_t>{1024}));
  EXPECT_EQ(specs[2 + 396 + 288 + 4].shape, (std::vector<std::int64_t>{4096}));
  EXPECT_EQ(specs.back(), (LumoraTensorSpecification{"visual.pos_embed.weight", SafeTensorDType::bf16, {2304, 1024},
                                                     LumoraTensorDisposition::excluded}));
  EXPECT_EQ(Schema::specification("visual.patch_embed.proj.weight")->shape, (std::vector<std::int64_t>{1024, 3, 2, 16, 16}));
  EXPECT_EQ(Schema::disposition("visual.merger.linear_fc2.weight"), LumoraTensorDisposition::excluded);
  EXPECT_EQ(Schema::disposition("lm_head.weight"), std::nullopt);
  EXPECT_EQ(Schema::conditioningWidth, static_cast<std::int64_t>(Schema::conditioningLayers.size()) * Schema::hiddenSize);
}

TEST(TextSchema, DispositionRawValuesAreExact) {
  EXPECT_EQ(tensorDispositionFromRawValue("excluded"), LumoraTensorDisposition::excluded);
  EXPECT_EQ(tensorDispositionFromRawValue("Required"), std::nullopt);
  EXPECT_EQ(Platform::Json::rawValue(LumoraTensorDisposition::optional), "optional");
}

TEST(TensorInventoryValidator, CountsRequiredAndExcludedBytes) {
  std::vector<SafeTensorDescriptor> inventory = inventoryOf(LumoraTensorDisposition::required);
  std::uint64_t requiredBytes = 0;
  for (const auto& d : inventory) requiredBytes += d.byteCount;
  LumoraTensorInventoryReport report = Schema::validateInventory(inventory);
  EXPECT_EQ(report, (LumoraTensorInventoryReport{398, 0, 0, requiredBytes, 0}));

  std::vector<SafeTensorDescriptor> vision = inventoryOf(LumoraTensorDisposition::excluded);
  std::uint64_t visionBytes = 0;
  for (const auto& d : vision) visionBytes += d.byteCount;
  inventory.insert(inventory.begin() + 5, vision.begin(), vision.end());
  report = Schema::validateInventory(inventory);
  EXPECT_EQ(report, (LumoraTensorInventoryReport{398, 0, 315, requiredBytes, visionBytes}));
  EXPECT_EQ(report.totalTensorCount(), 713);
}

TEST(TensorInventoryValidator, FirstBadDescriptorDecides) {
  using E = LumoraTensorInventoryError;
  auto norm = descriptorFor("language_model.norm.weight", SafeTensorDType::bf16, {2560});

  auto error = validationError({});
  ASSERT_TRUE(error.has_value());
  ASSERT_EQ(error->kind(), E::Kind::missingRequiredTensors);
  ASSERT_EQ(error->names().size(), 398u);
  EXPECT_EQ(error->names().front(), "language_model.embed_tokens.weight");
  EXPECT_TRUE(std::is_sorted(error->names().begin(), error->names().end()));
  auto position = [&](const std::string& n) { return std::find(error->names().begin(), error->names().end(), n); };
  EXPECT_LT(position("language_model.layers.10.input_layernorm.weight"), position("language_model.layers.2.input_layernorm.weight"));

  EXPECT_EQ(validationError({norm, descriptorFor("lm_head.weight", SafeTensorDType::bf16, {151936, 2560})}),
            E::unknownTensor("lm_head.weight"));
  EXPECT_EQ(std::string(E::unknownTensor("lm_head.weight").what()),
            "Tensor is not part of the revision-pinned inventory: lm_head.weight.");
  auto wrongTwice = descriptorFor("language_model.norm.weight", SafeTensorDType::f32, {7});
  EXPECT_EQ(validationError({norm, wrongTwice}), E::duplicateTensor("language_model.norm.weight"));
  EXPECT_EQ(std::string(E::duplicateTensor("x").what()), "Duplicate tensor in inventory: x.");

  auto f32 = validationError({descriptorFor("language_model.norm.weight", SafeTensorDType::f32, {2560})});
  EXPECT_EQ(f32, E::wrongDType("language_model.norm.weight", SafeTensorDType::bf16, SafeTensorDType::f32));
  EXPECT_EQ(std::string(f32->what()), "Tensor language_model.norm.weight has dtype F32, expected BF16.");

  auto shape = validationError({descriptorFor("language_model.embed_tokens.weight", SafeTensorDType::bf16, {151936, 2048})});
  EXPECT_EQ(std::string(shape->what()),
            "Tensor language_model.embed_tokens.weight has shape [151936, 2048], expected [151936, 2560].");

  auto partial = validationError({norm});
  EXPECT_EQ(partial->names().size(), 397u);
  EXPECT_EQ(std::string(E::missingRequiredTensors({"a", "b"}).what()), "Missing required tensors: a, b.");
}

TEST(TensorInventoryValidator, ByteTotalsThatOverflowAreRefused) {
  auto huge = descriptorFor("visual.pos_embed.weight", SafeTensorDType::bf16, {2304, 1024});
  huge.byteCount = std::numeric_limits<std::uint64_t>::max();
  auto other = descriptorFor("visual.merger.norm.bias", SafeTensorDType::bf16, {1024});
  try {
    Schema::validateInventory(std::vector<SafeTensorDescriptor>{huge, other});
    FAIL();
  } catch (const LumoraTensorInventoryError& error) {
    EXPECT_EQ(error, LumoraTensorInventoryError::byteCountOverflow());
    EXPECT_EQ(std::string(error.what()), "Tensor inventory byte count overflowed UInt64.");
  }
}

TEST(TensorInventoryValidator, ChecksARealSafetensorsFile) {
  TestSupport::TemporaryDirectory dir;
  TestFixtures::SafeTensorsBuilder()
      .addSeeded("w", SafeTensorDType::bf16, {4, 8}, 1)
      .addSeeded("v", SafeTensorDType::f16, {2, 2}, 2)
      .write(dir / "m.safetensors");
  SafeTensorsKit::SafeTensorsFile file(dir / "m.safetensors");
  std::vector<SafeTensorDescriptor> inventory;
  for (const auto& [name, d] : file.tensors()) inventory.push_back(d);
  EXPECT_EQ(TinySchema::validateInventory(inventory), (LumoraTensorInventoryReport{1, 0, 1, 64, 8}));
}
