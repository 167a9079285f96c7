// The matrix-product primitive through the operation harness: every case runs on each path the
// device offers (oneDNN in a native kernel, the layer's OpenCL kernel) against the reference,
// with sizes that fill no tile, strided and batched layouts, every epilogue, and int8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/Metal/Error.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Support/GpuTesting.h"
#include "Support/OpTestHarness.h"
#include "Support/ReferenceMath.h"

namespace {

using TestSupport::gpuDevice;
using T = mtl::MatrixElementType;
using Act = mtl::MatrixActivation;

struct MatmulSpec {
  const char* label;
  uint64_t M, N, K;
  T left = T::float32, weight = T::float32, result = T::float32;
  uint64_t batch = 1;
  bool bias = false, residual = false, rowScales = false, columnScales = false;
  Act activation = Act::none;
  float scale = 1.0f;
  bool sharedWeights = false;   // one B for every batch (batch stride 0)
  bool interleaved = false;     // batches side by side within rows, as attention heads are
  uint64_t extraStride = 0;     // row padding (elements) of A, B and C
  uint64_t padding = 0;         // elements in front of every operand
  bool constantWeights = false;
};

TestSupport::ReferenceActivation referenceActivation(Act activation) {
  switch (activation) {
    case Act::none: return TestSupport::ReferenceActivation::none;
    case Act::geluTanh: return TestSupport::ReferenceActivation::geluTanh;
    case Act::silu: return TestSupport::ReferenceActivation::silu;
  }
  return TestSupport::ReferenceActivation::none;
}

TestSupport::OpKind kindOf(const MatmulSpec& s) {
  if (s.weight == T::int8) return s.result == T::int32 ? TestSupport::OpKind::exact : TestSupport::OpKind::quantised;
  if (s.result == T::bfloat16) return TestSupport::OpKind::bfloat16Output;
  return s.weight == T::float32 ? TestSupport::OpKind::float32 : TestSupport::OpKind::bfloat16Products;
}

// Device bytes of logical values in a given type.
std::vector<uint8_t> encodeAs(T type, const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * mtl::elementSize(type));
  for (size_t i = 0; i < values.size(); ++i) {
    if (type == T::float32) {
      std::memcpy(bytes.data() + 4 * i, &values[i], 4);
    } else if (type == T::bfloat16) {
      uint16_t half = TestSupport::toBF16(values[i]);
      std::memcpy(bytes.data() + 2 * i, &half, 2);
    } else if (type == T::int8) {
      bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(values[i]));
    }
  }
  return bytes;
}

double decodeAs(T type, const uint8_t* bytes) {
  switch (type) {
    case T::float32: {
      float value;
      std::memcpy(&value, bytes, 4);
      return value;
    }
    case T::bfloat16: {
      uint16_t half;
      std::memcpy(&half, bytes, 2);
      return TestSupport::fromBF16(half);
    }
    case T::int32: {
      int32_t value;
      std::memcpy(&value, bytes, 4);
      return value;
    }
    case T::int8: return static_cast<int8_t>(bytes[0]);
  }
  return 0;
}

// One matrix laid out for the device: element (b, r, c) at b x batchStride + r x rowStride + c.
struct Layout {
  uint64_t batchStride, rowStride;
};

class MatmulCase {
 public:
  MatmulCase(const MatmulSpec& spec, uint32_t seed) : s(spec) {
    bool integer = s.weight == T::int8;
    auto values = [&](size_t count, uint32_t salt) {
      if (!integer) return TestSupport::randomValues(count, seed * 31 + salt);
      auto ints = TestSupport::randomInt8(count, seed * 31 + salt);
      return std::vector<float>(ints.begin(), ints.end());
    };
    uint64_t weightBatches = s.sharedWeights ? 1 : s.batch;
    left = values(s.batch * s.M * s.K, 1);
    right = values(weightBatches * s.N * s.K, 2);
    bias = TestSupport::randomValues(s.N, seed * 31 + 3);
    residual = TestSupport::randomValues(s.batch * s.M * s.N, seed * 31 + 4);
    rowScales = TestSupport::randomValues(s.M, seed * 31 + 5, 0.001f, 0.01f);
    columnScales = TestSupport::randomValues(s.N, seed * 31 + 6, 0.5f, 2.0f);
  }

  std::vector<double> reference() const {
    TestSupport::MatmulReference in;
    in.batch = s.batch;
    in.rows = s.M;
    in.columns = s.N;
    in.interior = s.K;
    // What the device reads: bf16 storage rounds; f32 activations meeting bf16 weights round.
    bool roundLeft = s.left == T::bfloat16 || (s.left == T::float32 && s.weight == T::bfloat16);
    in.left = roundLeft ? TestSupport::roundedThroughBF16(left) : left;
    in.right = s.weight == T::bfloat16 ? TestSupport::roundedThroughBF16(right) : right;
    in.sharedWeights = s.sharedWeights;
    if (s.bias) in.bias = bias;
    if (s.residual) in.residual = s.result == T::bfloat16 ? TestSupport::roundedThroughBF16(residual) : residual;
    if (s.rowScales) in.rowScales = rowScales;
    if (s.columnScales) in.columnScales = columnScales;
    in.activation = referenceActivation(s.activation);
    in.scale = s.scale;
    return TestSupport::referenceMatmul(in);
  }

  Layout leftLayout() const { return layout(s.M, s.K); }
  Layout rightLayout() const {
    Layout l = layout(s.N, s.K);
    if (s.sharedWeights) l.batchStride = 0;
    return l;
  }
  Layout resultLayout() const { return layout(s.M, s.N); }

  // Places logical batch x rows x columns values into the layout, typed, after the padding.
  std::shared_ptr<mtl::Buffer> place(const std::shared_ptr<mtl::Device>& device, T type, const std::vector<float>& values,
                                     uint64_t batches, uint64_t rows, uint64_t columns, Layout l) const {
    uint64_t size = mtl::elementSize(type);
    uint64_t elements = s.padding + (batches - 1) * l.batchStride + (rows - 1) * l.rowStride + columns;
    std::vector<uint8_t> bytes(elements * size, 0xEE);
    auto encoded = encodeAs(type, values);
    for (uint64_t b = 0; b < batches; ++b)
      for (uint64_t r = 0; r < rows; ++r)
        std::memcpy(bytes.data() + (s.padding + b * l.batchStride + r * l.rowStride) * size,
                    encoded.data() + ((b * rows + r) * columns) * size, columns * size);
    return device->makeBuffer(bytes.data(), bytes.size());
  }

  std::vector<double> run(const std::shared_ptr<mtl::Device>& device, mtl::PrimitiveImplementation implementation) const {
    mtl::MatrixMultiplicationDescriptor d;
    d.leftType = s.left;
    d.weightType = s.weight;
    d.resultType = s.result;
    d.hasBias = s.bias;
    d.hasResidual = s.residual;
    d.hasRowScales = s.rowScales;
    d.hasColumnScales = s.columnScales;
    d.activation = s.activation;
    d.scale = s.scale;
    d.constantWeights = s.constantWeights;
    d.implementation = implementation;
    auto product = mtl::MatrixMultiplication::make(device, d);
    mtl::MatrixShape shape;
    shape.rows = s.M;
    shape.columns = s.N;
    shape.interiorColumns = s.K;
    shape.batch = s.batch;
    Layout a = leftLayout(), b = rightLayout(), c = resultLayout();
    shape.leftRowStride = a.rowStride;
    shape.rightRowStride = b.rowStride;
    shape.resultRowStride = c.rowStride;
    shape.leftBatchStride = a.batchStride;
    shape.rightBatchStride = b.batchStride;
    shape.resultBatchStride = c.batchStride;
    uint64_t off = s.padding;
    auto aBuffer = place(device, s.left, left, s.batch, s.M, s.K, a);
    auto bBuffer = place(device, s.weight, right, s.sharedWeights ? 1 : s.batch, s.N, s.K, b);
    std::vector<float> sentinel(s.batch * s.M * s.N, -7.0f);
    T stored = s.result == T::int32 ? T::float32 : s.result;
    auto cBuffer = place(device, stored, sentinel, s.batch, s.M, s.N, c);
    mtl::MatrixOperands operands;
    operands.left = {aBuffer, off * mtl::elementSize(s.left)};
    operands.right = {bBuffer, off * mtl::elementSize(s.weight)};
    operands.result = {cBuffer, off * mtl::elementSize(s.result)};
    auto floats = [&](const std::vector<float>& values) {
      return mtl::BufferBinding{TestSupport::bufferOf(device, values, off), off * 4};
    };
    if (s.bias) operands.bias = floats(bias);
    if (s.residual) {
      operands.residual = mtl::BufferBinding{place(device, s.result, residual, s.batch, s.M, s.N, c),
                                             off * mtl::elementSize(s.result)};
    }
    if (s.rowScales) operands.rowScales = floats(rowScales);
    if (s.columnScales) operands.columnScales = floats(columnScales);
    auto queue = device->makeCommandQueue();
    auto feedback = TestSupport::runCommands(
        *queue, [&](mtl::ComputeCommandEncoder& encoder) { product->encode(encoder, shape, operands); });
    EXPECT_FALSE(feedback.error.has_value()) << feedback.error->what();
    std::vector<double> out(s.batch * s.M * s.N);
    const auto* bytes = static_cast<const uint8_t*>(cBuffer->contents());
    uint64_t size = mtl::elementSize(s.result);
    for (uint64_t bi = 0; bi < s.batch; ++bi)
      for (uint64_t m = 0; m < s.M; ++m)
        for (uint64_t n = 0; n < s.N; ++n)
          out[(bi * s.M + m) * s.N + n] =
              decodeAs(s.result, bytes + (off + bi * c.batchStride + m * c.rowStride + n) * size);
    // Row padding is never written.
    if (s.extraStride > 0 && !s.interleaved) {
      for (uint64_t byte = 0; byte < s.extraStride * size; ++byte) {
        EXPECT_EQ(bytes[(off + s.N) * size + byte], 0xEE) << "row padding was written";
      }
    }
    return out;
  }

  MatmulSpec s;
  std::vector<float> left, right, bias, residual, rowScales, columnScales;

 private:
  Layout layout(uint64_t rows, uint64_t columns) const {
    if (s.interleaved) return {columns, s.batch * columns + s.extraStride};
    uint64_t rowStride = columns + s.extraStride;
    return {rows * rowStride, rowStride};
  }
};

std::string describe(const MatmulSpec& s, mtl::PrimitiveImplementation implementation) {
  std::string text = std::to_string(s.M) + "x" + std::to_string(s.N) + "x" + std::to_string(s.K);
  if (s.batch > 1) text += " batch " + std::to_string(s.batch);
  text += std::string(" ") + s.label;
  text += implementation == mtl::PrimitiveImplementation::native ? " native" : " kernel";
  return text;
}

// The paths a spec runs on here: native where the device runs native primitives, the OpenCL
// kernel for everything but int8.
std::vector<mtl::PrimitiveImplementation> pathsFor(const mtl::Device& device, const MatmulSpec& s) {
  std::vector<mtl::PrimitiveImplementation> paths;
  if (TestSupport::runsNativePrimitives(device)) paths.push_back(mtl::PrimitiveImplementation::native);
  if (s.weight != T::int8) paths.push_back(mtl::PrimitiveImplementation::kernel);
  return paths;
}

const std::vector<MatmulSpec>& specs() {
  static const std::vector<MatmulSpec> table = {
      {"plain", 1, 1, 1},
      {"plain", 5, 7, 3},
      {"bias", 33, 17, 65, T::float32, T::float32, T::float32, 1, true},
      {"strided padded", 3, 130, 257, T::float32, T::float32, T::float32, 1, true, false, false, false, Act::none, 1.0f,
       false, false, 3, 3},
      {"f32 x bf16 weights", 37, 9, 20, T::float32, T::bfloat16},
      {"bf16 in and out", 19, 23, 40, T::bfloat16, T::bfloat16, T::bfloat16},
      {"bf16 in f32 out bias gelu", 17, 31, 33, T::bfloat16, T::bfloat16, T::float32, 1, true, false, false, false,
       Act::geluTanh},
      {"bf16 silu scale residual", 9, 18, 12, T::bfloat16, T::bfloat16, T::bfloat16, 1, true, true, false, false,
       Act::silu, 0.5f},
      {"f32 everything", 11, 13, 29, T::float32, T::float32, T::float32, 1, true, true, false, false, Act::geluTanh,
       1.7f},
      {"batched packed", 6, 10, 14, T::bfloat16, T::bfloat16, T::bfloat16, 3},
      {"heads interleaved", 7, 9, 16, T::bfloat16, T::bfloat16, T::float32, 4, false, false, false, false, Act::none,
       0.125f, false, true},
      {"shared weights residual", 5, 6, 8, T::float32, T::float32, T::float32, 3, true, true, false, false, Act::none,
       1.0f, true},
      {"constant weights", 21, 35, 24, T::bfloat16, T::bfloat16, T::bfloat16, 1, true, false, false, false, Act::none,
       1.0f, false, false, 0, 1, true},
      {"int8 to int32", 13, 17, 70, T::int8, T::int8, T::int32},
      {"int8 column scales", 13, 17, 70, T::int8, T::int8, T::float32, 1, false, false, false, true},
      {"int8 row and column scales bias gelu", 9, 11, 37, T::int8, T::int8, T::bfloat16, 1, true, false, true, true,
       Act::geluTanh},
      {"int8 row scales residual constant", 8, 12, 64, T::int8, T::int8, T::float32, 1, false, true, true, false,
       Act::none, 1.0f, false, false, 0, 0, true},
  };
  return table;
}

TEST(MatrixMultiplication, EveryPathMatchesTheReference) {
  auto device = gpuDevice();
  std::vector<TestSupport::OpCase> cases;
  uint32_t seed = 1;
  for (const auto& spec : specs()) {
    auto shared = std::make_shared<MatmulCase>(spec, seed++);
    for (auto path : pathsFor(*device, spec)) {
      cases.push_back({"matmul", describe(spec, path), kindOf(spec),
                       [shared, device, path] { return shared->run(device, path); },
                       [shared] { return shared->reference(); }});
    }
  }
  TestSupport::runOpCases(cases);
}

TEST(MatrixMultiplication, AResidualMayBeTheResultItself) {
  auto device = gpuDevice();
  const uint64_t M = 37, N = 70, K = 48;
  auto a = TestSupport::randomValues(M * K, 11), b = TestSupport::randomValues(N * K, 12),
       c = TestSupport::randomValues(M * N, 13), bias = TestSupport::randomValues(N, 14);
  TestSupport::MatmulReference reference;
  reference.rows = M;
  reference.columns = N;
  reference.interior = K;
  reference.left = a;
  reference.right = b;
  reference.bias = bias;
  reference.residual = c;
  reference.activation = TestSupport::ReferenceActivation::silu;
  reference.scale = 0.5;
  std::vector<TestSupport::OpCase> cases;
  for (auto path : pathsFor(*device, MatmulSpec{"", 1, 1, 1})) {
    cases.push_back({"matmul", path == mtl::PrimitiveImplementation::native ? "C += ... native" : "C += ... kernel",
                     TestSupport::OpKind::float32,
                     [&, path] {
                       mtl::MatrixMultiplicationDescriptor d;
                       d.hasResidual = true;
                       d.hasBias = true;
                       d.activation = Act::silu;
                       d.scale = 0.5f;
                       d.implementation = path;
                       auto product = mtl::MatrixMultiplication::make(device, d);
                       auto cBuffer = TestSupport::bufferOf(device, c);
                       auto queue = device->makeCommandQueue();
                       auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
                         product->encode(encoder, {M, N, K},
                                         {{TestSupport::bufferOf(device, a), 0}, {TestSupport::bufferOf(device, b), 0},
                                          {cBuffer, 0}, mtl::BufferBinding{TestSupport::bufferOf(device, bias), 0},
                                          mtl::BufferBinding{cBuffer, 0}});
                       });
                       EXPECT_FALSE(feedback.error.has_value());
                       auto values = TestSupport::valuesOf<float>(cBuffer, M * N);
                       return std::vector<double>(values.begin(), values.end());
                     },
                     [&] { return TestSupport::referenceMatmul(reference); }});
  }
  TestSupport::runOpCases(cases);
}

TEST(MatrixMultiplication, OperandsWithoutHostMemoryAreReadInPlace) {
  // A and B live in private storage; the buffers are made in an order unlike their binding
  // order, so a product handed the wrong buffers would show.
  auto device = gpuDevice();
  auto c = device->makeBuffer(16);
  std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, 1, 0, 1, 0};  // A, B: 2 x 3; B^T picks (0 + 2), (1)
  auto bBuffer = device->makeBuffer(b.data(), 24, {mtl::StorageMode::private_});
  auto aBuffer = device->makeBuffer(a.data(), 24, {mtl::StorageMode::private_});
  for (auto path : pathsFor(*device, MatmulSpec{"", 1, 1, 1})) {
    mtl::MatrixMultiplicationDescriptor d;
    d.implementation = path;
    auto product = mtl::MatrixMultiplication::make(device, d);
    auto queue = device->makeCommandQueue();
    auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      product->encode(encoder, {2, 2, 3}, {{aBuffer, 0}, {bBuffer, 0}, {c, 0}});
    });
    ASSERT_FALSE(feedback.error.has_value()) << feedback.error->what();
    EXPECT_EQ(TestSupport::valuesOf<float>(c, 4), (std::vector<float>{4, 2, 10, 5}));
  }
}

TEST(MatrixMultiplication, PlansAreMadeOncePerShapeAndWeightsPackedOncePerBuffer) {
  auto device = gpuDevice();
  if (!TestSupport::runsNativePrimitives(*device)) GTEST_SKIP() << "packing belongs to the native path";
  mtl::MatrixMultiplicationDescriptor d;
  d.leftType = T::bfloat16;
  d.weightType = T::bfloat16;
  d.resultType = T::float32;
  d.constantWeights = true;
  auto product = mtl::MatrixMultiplication::make(device, d);
  const size_t before = mtl::MatrixMultiplication::packedWeightCount();
  auto weights = TestSupport::bufferOf(device, TestSupport::toBF16(TestSupport::randomValues(16 * 8, 7)));
  auto left = TestSupport::bufferOf(device, TestSupport::toBF16(TestSupport::randomValues(5 * 8, 8)));
  auto result = device->makeBuffer(5 * 16 * 4);
  auto queue = device->makeCommandQueue();
  auto run = [&](uint64_t rows) {
    auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      product->encode(encoder, {rows, 16, 8}, {{left, 0}, {weights, 0}, {result, 0}});
    });
    ASSERT_FALSE(feedback.error.has_value());
  };
  run(5);
  auto first = TestSupport::valuesOf<float>(result, 5 * 16);
  run(5);
  run(3);
  EXPECT_EQ(product->planCount(), 2u);
  EXPECT_EQ(TestSupport::valuesOf<float>(result, 5 * 16), first);
  // Packed once by its first product; later products of any row count reuse it.
  size_t packed = mtl::MatrixMultiplication::packedWeightCount();
  EXPECT_GE(packed, before + 1);
  EXPECT_LE(packed, before + 2);  // at most one layout per row count class
  // The packed copy goes with its buffer.
  weights.reset();
  EXPECT_LT(mtl::MatrixMultiplication::packedWeightCount(), packed);
}

TEST(MatrixMultiplication, RunsInOrderWithDispatches) {
  // A kernel adds 1 to A, the product reads the new A, and a second kernel doubles C.
  auto device = gpuDevice();
  auto queue = device->makeCommandQueue();
  auto library = TestSupport::compileLibrary(R"CL(
__kernel void add_one(LUMORA_BUFFER(float, data)) { LUMORA_BIND(float, data); data[get_global_id(0)] += 1.0f; }
__kernel void twice(LUMORA_BUFFER(float, data)) { LUMORA_BIND(float, data); data[get_global_id(0)] *= 2.0f; }
)CL");
  auto addOne = TestSupport::makePipeline(library, "add_one", {4, 1, 1});
  auto twice = TestSupport::makePipeline(library, "twice", {4, 1, 1});
  std::vector<float> a = {0, 1, 2, 3, 4, 5, 6, 7};  // 2 x 4
  std::vector<float> b = {1, 0, 0, 0, 0, 0, 0, 1};  // 2 x 4: picks columns 0 and 3
  auto aBuffer = device->makeBuffer(a.data(), 32);
  auto bBuffer = device->makeBuffer(b.data(), 32);
  auto cBuffer = device->makeBuffer(16);
  for (auto implementation : pathsFor(*device, MatmulSpec{"", 1, 1, 1})) {
    std::memcpy(aBuffer->contents(), a.data(), 32);
    mtl::MatrixMultiplicationDescriptor d{2, 2, 4};
    d.implementation = implementation;
    auto product = mtl::MatrixMultiplication::make(device, d);
    auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      encoder.setComputePipelineState(addOne);
      encoder.setArgumentTable(TestSupport::tableOf(device, {{aBuffer, 0}}));
      encoder.dispatchThreadgroups({2, 1, 1}, {4, 1, 1});
      product->encode(encoder, {aBuffer, 0}, {bBuffer, 0}, std::nullopt, {cBuffer, 0});
      encoder.setComputePipelineState(twice);
      encoder.setArgumentTable(TestSupport::tableOf(device, {{cBuffer, 0}}));
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
    });
    ASSERT_FALSE(feedback.error.has_value());
    EXPECT_EQ(TestSupport::valuesOf<float>(cBuffer, 4), (std::vector<float>{2, 8, 10, 16}));
  }
}

TEST(MatrixMultiplication, RefusesWhatItCannotRun) {
  auto device = gpuDevice();
  auto refused = [&](mtl::MatrixMultiplicationDescriptor d, const std::string& message) {
    try {
      mtl::MatrixMultiplication::make(device, d);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const mtl::Error& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  };
  refused({0, 4, 4}, "M, N and K must be at least 1");
  mtl::MatrixMultiplicationDescriptor shortStride{4, 4, 4};
  shortStride.leftRowStride = 3;
  refused(shortStride, "a row stride is shorter than its row");
  struct TypeCase {
    T left, weight, result;
    const char* message;
  };
  for (const auto& c : std::vector<TypeCase>{
           {T::float32, T::int8, T::int32, "int8 weights and int8 activations go together"},
           {T::bfloat16, T::float32, T::float32, "f32 weights need f32 activations"},
           {T::float32, T::float32, T::int32, "an int32 result needs an int8 product"},
           {T::float32, T::float32, T::int8, "int8 is not a result type"},
       }) {
    mtl::MatrixMultiplicationDescriptor d;
    d.leftType = c.left;
    d.weightType = c.weight;
    d.resultType = c.result;
    refused(d, c.message);
  }
  mtl::MatrixMultiplicationDescriptor scaledFloat;
  scaledFloat.hasRowScales = true;
  refused(scaledFloat, "row and column scales belong to int8 products");
  mtl::MatrixMultiplicationDescriptor int32Epilogue;
  int32Epilogue.leftType = int32Epilogue.weightType = T::int8;
  int32Epilogue.resultType = T::int32;
  int32Epilogue.hasBias = true;
  refused(int32Epilogue, "an int32 result takes no epilogue or scales");
  mtl::MatrixMultiplicationDescriptor int8Kernel;
  int8Kernel.leftType = int8Kernel.weightType = T::int8;
  int8Kernel.resultType = T::int32;
  int8Kernel.implementation = mtl::PrimitiveImplementation::kernel;
  refused(int8Kernel, "int8 products run natively only");

  auto product = mtl::MatrixMultiplication::make(device, {4, 4, 4});
  auto big = device->makeBuffer(64);
  auto small = device->makeBuffer(60);
  auto buffer = device->makeCommandBuffer();
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  auto encoder = buffer->makeComputeCommandEncoder();
  struct Case {
    const char* message;
    mtl::BufferBinding a, b, c;
    std::optional<mtl::BufferBinding> bias;
  };
  std::vector<Case> cases = {
      {"A needs 64 bytes at offset 0 of a 60-byte buffer", {small, 0}, {big, 0}, {big, 0}, std::nullopt},
      {"C needs 64 bytes at offset 4 of a 64-byte buffer", {big, 0}, {big, 0}, {big, 4}, std::nullopt},
      {"B offset 2 is not a multiple of 4", {big, 0}, {big, 2}, {big, 0}, std::nullopt},
      {"the product takes no bias", {big, 0}, {big, 0}, {big, 0}, mtl::BufferBinding{big, 0}},
  };
  for (const auto& c : cases) {
    try {
      product->encode(*encoder, c.a, c.b, c.bias, c.c);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const mtl::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // Shapes given at encode time are checked the same way, batches included.
  mtl::MatrixShape batched{4, 4, 4, 2};
  EXPECT_THROW(product->encode(*encoder, batched, {{big, 0}, {big, 0}, {big, 0}}), mtl::Error);
  EXPECT_THROW(product->encode(*encoder, mtl::MatrixShape{4, 4, 4, 0}, {{big, 0}, {big, 0}, {big, 0}}), mtl::Error);
  std::vector<uint8_t> page(8192);
  void* aligned = page.data() + (4096 - reinterpret_cast<uintptr_t>(page.data()) % 4096) % 4096;
  auto readOnly = device->makeBufferNoCopy(aligned, 64);
  EXPECT_THROW(product->encode(*encoder, {big, 0}, {big, 0}, std::nullopt, {readOnly, 0}), mtl::Error);
  // A product made without a fixed shape needs one with each encode.
  auto shapeless = mtl::MatrixMultiplication::make(device, {});
  EXPECT_THROW(shapeless->encode(*encoder, {big, 0}, {big, 0}, std::nullopt, {big, 0}), mtl::Error);
  encoder->endEncoding();
  EXPECT_TRUE(buffer->commands().empty());
}

}  // namespace
