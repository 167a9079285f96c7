// Tensor creation: the owning form's shape rules, the view form's few checks, and how the
// platform's refusals are reported.
#include <gtest/gtest.h>

#include "LumoraMetal/Metal4RuntimeError.h"
#include "LumoraMetal/Metal4TensorCreation.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Error.h"
#include "Support/GpuTesting.h"

namespace {

using LumoraMetal::Metal4ResourceKind;
using LumoraMetal::Metal4RuntimeError;
using LumoraMetal::Metal4TensorCreation;
using Factors = std::optional<std::vector<int64_t>>;

mtl::TensorDataType raw(uint32_t value) { return static_cast<mtl::TensorDataType>(value); }

Metal4RuntimeError tensorError(const std::string& message) {
  return Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::tensor, std::nullopt, std::nullopt, message);
}

template <class Body>
std::optional<Metal4RuntimeError> errorOf(Body body) {
  try {
    body();
  } catch (const Metal4RuntimeError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(TensorCreation, OwningFormEnforcesTheLowBitRules) {
  auto device = TestSupport::gpuDevice();
  struct Case {
    const char* name;
    std::vector<int64_t> dimensions;
    uint32_t type;
    Factors factors;
    std::optional<std::string> error;
  };
  std::vector<Case> cases = {
      {"int4 with scales", {64, 2}, 143, std::vector<int64_t>{32, 1}, std::nullopt},
      {"fp8 without scales", {32}, 142, std::nullopt, std::nullopt},
      {"bf16", {3, 5}, 121, std::nullopt, std::nullopt},
      {"no dimensions", {}, 121, std::nullopt, "invalid dimensions"},
      {"a zero dimension before any other rule", {0, 4}, 143, std::vector<int64_t>{16}, "invalid dimensions"},
      {"low-bit 48", {48}, 143, std::nullopt, "low-bit tensor first dimension must be a multiple of 32"},
      {"low-bit 48 with scales", {48}, 143, std::vector<int64_t>{32}, "invalid scale block factors"},
      {"scales on bf16", {64}, 121, std::vector<int64_t>{32}, "scale planes require a one-byte-or-smaller data type"},
      {"first factor 16", {64, 2}, 143, std::vector<int64_t>{16, 1}, "invalid scale block factors"},
      {"second factor 2", {64, 2}, 143, std::vector<int64_t>{32, 2}, "invalid scale block factors"},
      {"factor count", {64, 2}, 143, std::vector<int64_t>{32}, "invalid scale block factors"},
      {"rank above the platform's", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, std::nullopt, "invalid dimensions"},
      {"146 is not low-bit", {64}, 146, std::vector<int64_t>{32}, "scale planes require a one-byte-or-smaller data type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<mtl::Tensor> tensor;
    auto error = errorOf([&] { tensor = Metal4TensorCreation::makeTensor(*device, c.dimensions, raw(c.type), c.factors); });
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, tensorError(*c.error));
      EXPECT_EQ(std::string(error->what()), "Metal failed to create tensor: " + *c.error);
    } else {
      ASSERT_FALSE(error.has_value()) << error->what();
      EXPECT_EQ(tensor->auxiliaryPlaneCount(), c.factors ? 1 : 0);
      EXPECT_EQ(tensor->dimensions().values(), c.dimensions);
    }
  }
  // A data type the platform does not know is the platform's refusal, with its domain and code.
  auto unknown = errorOf([&] { Metal4TensorCreation::makeTensor(*device, {4}, raw(999), std::nullopt); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->domain(), std::optional<std::string>("mtl"));
  EXPECT_EQ(unknown->code(), static_cast<int64_t>(mtl::ErrorCode::invalidArgument));
  EXPECT_EQ(unknown->detail(), "unknown tensor data type 999");
}

TEST(TensorCreation, ViewFormTrustsItsCallerButNotTheBuffer) {
  auto device = TestSupport::gpuDevice();
  auto data = device->makeBuffer(4096);
  auto scales = device->makeBuffer(64);
  // A bf16 view of rows of 96 elements with a row pitch of 128.
  auto view = Metal4TensorCreation::makeTensor(*device, {96, 8}, {1, 128}, raw(121), data, 256, std::nullopt, nullptr, 0);
  EXPECT_EQ(view->data().buffer, data);
  EXPECT_EQ(view->data().offset, 256u);
  EXPECT_EQ(view->strides().values(), (std::vector<int64_t>{1, 128}));
  // No low-bit or factor rules: first dimension 48, factors 16.
  auto scaled = Metal4TensorCreation::makeTensor(*device, {48, 2}, {1, 48}, raw(143), data, 0,
                                                 std::vector<int64_t>{16, 1}, scales, 8);
  EXPECT_EQ(scaled->auxiliaryPlaneCount(), 1);
  EXPECT_EQ(scaled->scales()->offset, 8u);

  EXPECT_EQ(errorOf([&] { Metal4TensorCreation::makeTensor(*device, {4, 4}, {1, 4, 16}, raw(121), data, 0, std::nullopt, nullptr, 0); }),
            tensorError("invalid dimensions or strides"));
  EXPECT_EQ(errorOf([&] { Metal4TensorCreation::makeTensor(*device, {64}, {1}, raw(143), data, 0, std::vector<int64_t>{32}, nullptr, 0); }),
            tensorError("scale plane requires buffer and block factors"));
  // The platform refuses a view that leaves its buffer.
  auto tooFar = errorOf([&] { Metal4TensorCreation::makeTensor(*device, {96, 8}, {1, 128}, raw(121), data, 2560, std::nullopt, nullptr, 0); });
  ASSERT_TRUE(tooFar.has_value());
  EXPECT_EQ(tooFar->resource(), Metal4ResourceKind::tensor);
  EXPECT_EQ(tooFar->domain(), std::optional<std::string>("mtl"));
  EXPECT_NE(tooFar->detail().find("at offset 2560 of a 4096-byte buffer"), std::string::npos) << tooFar->detail();
}

}  // namespace
