// Projections: the kernel, grid, bindings and record each storage and shape gets, and every
// form run on the device against the dequantised reference of a synthetic archive.
#include <cmath>

#include "EncoderTesting.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Tensor.h"
#include "Support/GpuTesting.h"
#include "Support/Fixtures/SeededValues.h"

namespace {

using namespace LumoraInference;
using EncoderTesting::errorOf;
using SafeTensorsKit::SafeTensorDType;

bool deviceRunsNativePrimitives() { return TestSupport::runsNativePrimitives(*EncoderTesting::runtime()->device()); }

// The implementations of the dense BF16 projections this device offers: the encoder's kernels
// everywhere, the layer's native product where the device runs native kernels.
std::vector<mtl::PrimitiveImplementation> denseImplementations() {
  std::vector<mtl::PrimitiveImplementation> implementations{mtl::PrimitiveImplementation::kernel};
  if (deviceRunsNativePrimitives()) implementations.push_back(mtl::PrimitiveImplementation::native);
  return implementations;
}

std::string functionOf(const LumoraMetal::Metal4DispatchOperation& operation) {
  return EncoderTesting::kernels()->functionName(operation.pipeline.get()).value_or("?");
}

class Projection : public EncoderTesting::EncoderFixture {
 protected:
  void SetUp() override {
    TestFixtures::SeededValues random(21);
    write({
        TestFixtures::encodeRaw("raw.w72", SafeTensorDType::bf16, {40, 72}, random.uniforms(40 * 72)),
        TestFixtures::encodeRaw("raw.w256", SafeTensorDType::bf16, {40, 256}, random.uniforms(40 * 256)),
        TestFixtures::encodeRaw("raw.w2560", SafeTensorDType::bf16, {16, 2560}, random.uniforms(16 * 2560)),
        TestFixtures::encodeRaw("raw.w2500", SafeTensorDType::bf16, {16, 2500}, random.uniforms(16 * 2500)),
        TestFixtures::encodeRaw("raw.f32", SafeTensorDType::f32, {40, 72}, random.uniforms(40 * 72)),
        TestFixtures::encodeGroupwiseInt8("int8.w", 40, 72, random.uniforms(40 * 72)),
        TestFixtures::encodeGroupwiseInt4("int4.w", 40, 64, random.uniforms(40 * 64)),
        TestFixtures::encodeNativeInt4UE8M0("native.w", 40, 72, random.uniforms(40 * 72)),
        TestFixtures::encodeGroupwiseInt8("int8.wide", 230, 32, random.uniforms(230 * 32)),
        TestFixtures::encodeGroupwiseInt4("int4.wide", 230, 32, random.uniforms(230 * 32)),
        TestFixtures::encodeRaw("raw.wide", SafeTensorDType::bf16, {230, 32}, random.uniforms(230 * 32)),
        TestFixtures::encodeGroupwiseInt4("int4.tall", 2560, 32, random.uniforms(2560 * 32)),
        TestFixtures::encodeUniSVQ2("lattice.w", 128, 128, 5),
    });
  }
};

TEST_F(Projection, KernelAndGridFollowStorageAndShape) {
  struct Case {
    const char* name;
    LumoraTextExecutionFlags::Environment environment;
    const char* weight;
    std::int64_t rows, columns, inner;
    const char* function;
    mtl::Size threadgroups, threads;
    bool executionOnly;
    std::uint32_t wideFlag;
  };
  const Case cases[] = {
      {"one BF16 row, inner 2560", {}, "raw.w2560", 1, 16, 2560, "lumora_bf16_decode_gemv_16", {1, 1, 1}, {128, 1, 1}, true, 0},
      {"one BF16 row, 40 columns", {}, "raw.w256", 1, 40, 256, "lumora_bf16_decode_gemv_16", {3, 1, 1}, {128, 1, 1}, true, 0},
      {"quad", {{"LUMORA_DECODE_GEMV", "quad"}}, "raw.w256", 1, 40, 256, "lumora_bf16_decode_gemv_quad", {3, 1, 1}, {128, 1, 1}, true, 0},
      {"scalar", {{"LUMORA_DECODE_GEMV", "scalar"}}, "raw.w256", 1, 40, 256, "lumora_bf16_decode_gemv_probe", {3, 1, 1}, {128, 1, 1}, true, 0},
      {"unknown mode", {{"LUMORA_DECODE_GEMV", "fast"}}, "raw.w256", 1, 40, 256, "lumora_bf16_decode_gemv_16", {3, 1, 1}, {128, 1, 1}, true, 0},
      {"one BF16 row, inner 2500", {}, "raw.w2500", 1, 16, 2500, "lumora_bf16_linear", {1, 1, 1}, {256, 1, 1}, false, 0},
      {"GEMV switched off", {{"LUMORA_DECODE_GEMV", "0"}}, "raw.w256", 1, 40, 256, "lumora_bf16_linear", {2, 1, 1}, {256, 1, 1}, false, 0},
      {"BF16 prefill", {}, "raw.w72", 300, 40, 72, "lumora_bf16_linear", {2, 2, 1}, {256, 1, 1}, false, 0},
      {"BF16 wide keeps its grid", {}, "raw.wide", 1800, 230, 32, "lumora_bf16_linear", {8, 8, 1}, {256, 1, 1}, false, 1},
      {"int8 row", {}, "int8.w", 1, 40, 72, "lumora_int8_g32_gemv_v2", {10, 1, 1}, {32, 4, 1}, true, 0},
      {"int8 prefill", {}, "int8.w", 300, 40, 72, "lumora_int8_g32_linear", {4, 1, 1}, {256, 1, 1}, false, 0},
      {"int4 row", {}, "int4.w", 1, 40, 64, "lumora_int4_g32_gemv", {10, 1, 1}, {32, 4, 1}, true, 0},
      {"int4 wide 2048 x 2560", {}, "int4.tall", 2048, 2560, 32, "lumora_int4_g32_linear", {640, 1, 1}, {256, 1, 1}, false, 1},
      {"int4 1792 x 2560", {}, "int4.tall", 1792, 2560, 32, "lumora_int4_g32_linear", {560, 1, 1}, {256, 1, 1}, false, 0},
      {"int8 wide", {}, "int8.wide", 1800, 230, 32, "lumora_int8_g32_linear", {64, 1, 1}, {256, 1, 1}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = makeEncoder(c.environment);
    encoder->setDenseProjectionImplementation(mtl::PrimitiveImplementation::kernel);
    auto weight = encoder->resolvedWeight(c.weight);
    auto input = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(c.rows * c.inner), 0.0f));
    auto output = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(c.rows * c.columns), 0.0f));
    auto operations = encoder->projectionOperations(input, weight, output, c.rows, c.columns, c.inner, true);
    ASSERT_EQ(operations.size(), 1u);
    const auto& operation = operations[0];
    EXPECT_EQ(functionOf(operation), c.function);
    EXPECT_EQ(operation.threadgroups, c.threadgroups);
    EXPECT_EQ(operation.threadsPerThreadgroup, c.threads);
    EXPECT_EQ(operation.executionOnlyBarrier, c.executionOnly);
    EXPECT_TRUE(operation.barrierBefore);
    EXPECT_EQ(operation.threadgroupMemoryLength, 0);
    const auto& parameters = operation.bindings.back().asBuffer()->buffer;
    const std::string label = "text.linear." + std::to_string(c.rows) + "x" + std::to_string(c.columns) + "x" +
                              std::to_string(c.inner);
    EXPECT_EQ(parameters->label(), label);
    const auto* record = static_cast<const std::uint32_t*>(parameters->contents());
    EXPECT_EQ((std::vector<std::uint32_t>{record[0], record[1], record[2], record[3]}),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.rows), static_cast<std::uint32_t>(c.columns),
                                          static_cast<std::uint32_t>(c.inner), c.wideFlag}));
    // Only a decode row's record is kept and rewritten in place.
    EXPECT_EQ(encoder->keptParametersBuffer(label) == parameters, c.rows == 1);
  }
}

TEST_F(Projection, QuantisedBindingsPutTheScalesAfterTheCodes) {
  auto encoder = makeEncoder();
  encoder->setDenseProjectionImplementation(mtl::PrimitiveImplementation::kernel);
  auto input = EncoderTesting::bf16Buffer(std::vector<float>(72 * 5, 0.0f));
  auto output = EncoderTesting::bf16Buffer(std::vector<float>(40 * 5, 0.0f));
  auto int8 = encoder->linearOperation(input, 0, encoder->resolvedWeight("int8.w"), output, 5, 40, 72, false);
  ASSERT_EQ(int8.bindings.size(), 5u);
  EXPECT_EQ(int8.bindings[1].asBuffer()->offset, 0);
  EXPECT_EQ(int8.bindings[2].asBuffer()->offset, 40 * 96);
  EXPECT_EQ(int8.bindings[2].asBuffer()->buffer, int8.bindings[1].asBuffer()->buffer);
  EXPECT_FALSE(int8.barrierBefore);
  auto int4 = encoder->linearOperation(input, 0, encoder->resolvedWeight("int4.w"), output, 5, 40, 64, false);
  EXPECT_EQ(int4.bindings[2].asBuffer()->offset, 40 * 64 / 2);
  auto raw = encoder->linearOperation(input, 144, encoder->resolvedWeight("raw.w72"), output, 1, 40, 72, false);
  ASSERT_EQ(raw.bindings.size(), 4u);
  EXPECT_EQ(raw.bindings[0].asBuffer()->offset, 144);
}

TEST_F(Projection, NativeInt4BindsTensorViewsByRowCount) {
  auto encoder = makeEncoder();
  auto weight = encoder->resolvedWeight("native.w");
  struct Case {
    std::int64_t rows;
    const char* function;
    mtl::Size threadgroups, threads;
  };
  const Case cases[] = {{8, "lumora_native_int4_g32_mpp_8x32", {2, 1, 1}, {32, 1, 1}},
                        {9, "lumora_native_int4_g32_mpp_32x32", {2, 1, 1}, {128, 1, 1}},
                        {40, "lumora_native_int4_g32_mpp_32x32", {2, 2, 1}, {128, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto input = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(c.rows * 72), 0.0f));
    auto output = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(c.rows * 40), 0.0f));
    auto operations = encoder->projectionOperations(input, weight, output, c.rows, 40, 72, false);
    ASSERT_EQ(operations.size(), 1u);
    const auto& operation = operations[0];
    EXPECT_EQ(functionOf(operation), c.function);
    EXPECT_EQ(operation.threadgroups, c.threadgroups);
    EXPECT_EQ(operation.threadsPerThreadgroup, c.threads);
    EXPECT_FALSE(operation.barrierBefore || operation.executionOnlyBarrier);
    ASSERT_EQ(operation.bindings.size(), 3u);
    EXPECT_EQ(operation.bindings[1].asTensor()->tensor, archive->nativeInt4Tensor("native.w"));
    EXPECT_EQ(operation.bindings[0].asTensor()->tensor->dimensions().values(), (std::vector<std::int64_t>{72, c.rows}));
    EXPECT_EQ(operation.bindings[2].asTensor()->tensor->strides().values(), (std::vector<std::int64_t>{1, 40}));
    // A rebuild reuses the cached views.
    auto again = encoder->projectionOperations(input, weight, output, c.rows, 40, 72, false);
    EXPECT_EQ(again[0].bindings[0].asTensor()->tensor, operation.bindings[0].asTensor()->tensor);
  }
}

TEST_F(Projection, UnservedWeightsAreRefused) {
  auto encoder = makeEncoder();
  auto input = EncoderTesting::bf16Buffer(std::vector<float>(72 * 128, 0.0f));
  auto output = EncoderTesting::bf16Buffer(std::vector<float>(128 * 128, 0.0f));
  using E = LumoraTextEncoderError;
  struct Case {
    const char* name;
    std::function<void()> body;
    E expected;
  };
  auto weight = [&](const char* name) { return encoder->resolvedWeight(name); };
  auto withScales = [&](SafeTensorDType type) {
    auto w = weight("int8.w");
    w.entry.quantization->scaleDType = type;
    return w;
  };
  const Case cases[] = {
      {"lattice projections", [&] { encoder->projectionOperations(input, weight("lattice.w"), output, 1, 128, 128, true); },
       E::unisvq2RuntimeUnavailable("lattice.w")},
      {"lattice through the linear path", [&] { encoder->linearOperation(input, 0, weight("lattice.w"), output, 1, 128, 128, true); },
       E::incompatibleWeight("lattice.w")},
      {"native int4 through the linear path", [&] { encoder->linearOperation(input, 0, weight("native.w"), output, 1, 40, 72, true); },
       E::incompatibleWeight("native.w")},
      {"raw float32", [&] { encoder->projectionOperations(input, weight("raw.f32"), output, 1, 40, 72, true); },
       E::incompatibleWeight("raw.f32")},
      {"float scales", [&] { encoder->linearOperation(input, 0, withScales(SafeTensorDType::f32), output, 1, 40, 72, true); },
       E::incompatibleWeight("int8.w")},
      {"an inner width the codes were not padded for",
       [&] { encoder->linearOperation(input, 0, weight("int8.w"), output, 1, 40, 100, true); }, E::incompatibleWeight("int8.w")},
      {"more columns than the weight has rows",
       [&] { encoder->linearOperation(input, 0, weight("int4.w"), output, 1, 41, 64, true); }, E::incompatibleWeight("int4.w")},
      {"a raw weight too small for the product",
       [&] { encoder->linearOperation(input, 0, weight("raw.w72"), output, 2, 41, 72, true); }, E::incompatibleWeight("raw.w72")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = errorOf<E>(c.body);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected);
  }
}

TEST_F(Projection, EveryFormMatchesTheDequantisedReference) {
  struct Case {
    const char* name;
    LumoraTextExecutionFlags::Environment environment;
    const char* weight;
    std::int64_t rows, columns, inner;
  };
  const Case cases[] = {
      {"BF16 GEMV", {}, "raw.w256", 1, 40, 256},
      {"BF16 GEMV quad", {{"LUMORA_DECODE_GEMV", "quad"}}, "raw.w256", 1, 40, 256},
      {"BF16 GEMV scalar", {{"LUMORA_DECODE_GEMV", "scalar"}}, "raw.w256", 1, 40, 256},
      {"BF16 one row, odd inner", {}, "raw.w72", 1, 40, 72},
      {"BF16 prefill, two row tiles", {}, "raw.w72", 300, 40, 72},
      {"BF16 wide", {}, "raw.wide", 1800, 230, 32},
      {"int8 GEMV", {}, "int8.w", 1, 40, 72},
      {"int8 prefill", {}, "int8.w", 300, 40, 72},
      {"int8 wide grid", {}, "int8.wide", 1800, 230, 32},
      {"int4 GEMV", {}, "int4.w", 1, 40, 64},
      {"int4 prefill", {}, "int4.w", 5, 40, 64},
      {"int4 wide grid", {}, "int4.wide", 1800, 230, 32},
      {"native int4, one row", {}, "native.w", 1, 40, 72},
      {"native int4, 8 rows", {}, "native.w", 8, 40, 72},
      {"native int4, 9 rows", {}, "native.w", 9, 40, 72},
      {"native int4, 40 rows", {}, "native.w", 40, 37, 72},
  };
  TestFixtures::SeededValues random(33);
  for (const auto& c : cases) {
    // Dense weights run through every implementation the device offers; the others have one.
    const bool dense = std::string(c.weight).starts_with("raw.");
    for (auto implementation : dense ? denseImplementations()
                                     : std::vector<mtl::PrimitiveImplementation>{mtl::PrimitiveImplementation::automatic}) {
      SCOPED_TRACE(std::string(c.name) + (implementation == mtl::PrimitiveImplementation::native ? " (native)" : ""));
      auto encoder = makeEncoder(c.environment);
      encoder->setDenseProjectionImplementation(implementation);
      std::vector<float> input;
      for (float v : random.uniforms(static_cast<std::size_t>(c.rows * c.inner))) input.push_back(TestFixtures::roundedToBF16(v));
      auto inputBuffer = EncoderTesting::bf16Buffer(input);
      auto outputBuffer = EncoderTesting::bf16Buffer(std::vector<float>(static_cast<std::size_t>(c.rows * c.columns), NAN));
      auto operations = encoder->projectionOperations(inputBuffer, encoder->resolvedWeight(c.weight), outputBuffer, c.rows,
                                                      c.columns, c.inner, true);
      ASSERT_EQ(operations.size(), 1u);
      EXPECT_EQ(operations[0].isPrimitive(), implementation == mtl::PrimitiveImplementation::native);
      EncoderTesting::runtime()->commit(operations, "test.projection");
      auto expected = TestFixtures::projectionReference(input, payloadValues(c.weight), c.rows, c.columns, c.inner);
      auto actual = EncoderTesting::readBF16(outputBuffer, expected.size());
      EXPECT_LT(TestFixtures::normalisedMeanSquaredError(actual, expected), 1e-5);
    }
  }
}

TEST_F(Projection, DenseWeightsRunTheLayerProductWhereTheDeviceRunsNativeKernels) {
  auto encoder = makeEncoder();
  auto input = EncoderTesting::bf16Buffer(std::vector<float>(300 * 72, 0.0f));
  auto output = EncoderTesting::bf16Buffer(std::vector<float>(300 * 40, 0.0f));
  auto operation = encoder->linearOperation(input, 0, encoder->resolvedWeight("raw.w72"), output, 300, 40, 72, true);
  // Left to itself the encoder picks the product exactly where the device runs native kernels.
  EXPECT_EQ(operation.isPrimitive(), deviceRunsNativePrimitives());
  EXPECT_TRUE(operation.barrierBefore);
  // Quantised weights keep their kernels whatever the device.
  EXPECT_FALSE(encoder->linearOperation(input, 0, encoder->resolvedWeight("int8.w"), output, 300, 40, 72, true).isPrimitive());
  if (!deviceRunsNativePrimitives()) GTEST_SKIP() << "the device runs no native kernels";

  // A decode row read at its offset inside a larger buffer, and prefill rows, over one weight:
  // the weight is packed once, by the first product that reads it, and never again.
  TestFixtures::SeededValues random(35);
  std::vector<float> rows;
  for (float v : random.uniforms(4 * 256)) rows.push_back(TestFixtures::roundedToBF16(v));
  auto rowsBuffer = EncoderTesting::bf16Buffer(rows);
  auto weight = encoder->resolvedWeight("raw.w256");
  const auto packedBefore = mtl::MatrixMultiplication::packedWeightCount();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto rowOutput = EncoderTesting::bf16Buffer(std::vector<float>(40, NAN));
    auto allOutput = EncoderTesting::bf16Buffer(std::vector<float>(4 * 40, NAN));
    auto row = encoder->linearOperation(rowsBuffer, 3 * 256 * 2, weight, rowOutput, 1, 40, 256, true);
    auto all = encoder->linearOperation(rowsBuffer, 0, weight, allOutput, 4, 40, 256, true);
    ASSERT_TRUE(row.isPrimitive() && all.isPrimitive());
    EncoderTesting::runtime()->commit({row, all}, "test.dense");
    const std::vector<float> lastRow(rows.begin() + 3 * 256, rows.end());
    EXPECT_LT(TestFixtures::normalisedMeanSquaredError(
                  EncoderTesting::readBF16(rowOutput, 40),
                  TestFixtures::projectionReference(lastRow, payloadValues("raw.w256"), 1, 40, 256)),
              1e-5);
    EXPECT_LT(TestFixtures::normalisedMeanSquaredError(
                  EncoderTesting::readBF16(allOutput, 4 * 40),
                  TestFixtures::projectionReference(rows, payloadValues("raw.w256"), 4, 40, 256)),
              1e-5);
    EXPECT_EQ(mtl::MatrixMultiplication::packedWeightCount(), packedBefore + 1);
  }
}

TEST_F(Projection, ARowInsideALargerBufferIsReadAtItsOffset) {
  auto encoder = makeEncoder();
  TestFixtures::SeededValues random(34);
  std::vector<float> input;
  for (float v : random.uniforms(4 * 72)) input.push_back(TestFixtures::roundedToBF16(v));
  auto inputBuffer = EncoderTesting::bf16Buffer(input);
  auto output = EncoderTesting::bf16Buffer(std::vector<float>(40, NAN));
  auto operation = encoder->linearOperation(inputBuffer, 3 * 72 * 2, encoder->resolvedWeight("int8.w"), output, 1, 40, 72, true);
  EncoderTesting::runtime()->commit({operation}, "test.row");
  const std::vector<float> lastRow(input.begin() + 3 * 72, input.end());
  auto expected = TestFixtures::projectionReference(lastRow, payloadValues("int8.w"), 1, 40, 72);
  EXPECT_LT(TestFixtures::normalisedMeanSquaredError(EncoderTesting::readBF16(output, 40), expected), 1e-5);
}

}  // namespace
