// The matrix-product primitive, both paths (oneDNN in a native kernel, the layer's OpenCL
// kernel), against a plain C++ reference on a table of shapes including sizes that fill no tile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Platform/Metal/Error.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Support/GpuTesting.h"

namespace {

using TestSupport::gpuDevice;

uint16_t toBF16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x40);
  bits += 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

float fromBF16(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

struct Shape {
  uint64_t M, N, K;
  uint64_t lda = 0, ldb = 0, ldc = 0;  // 0: packed
  uint64_t offsetElements = 0;         // every operand starts this many elements into its buffer
  bool bias = false;
};

struct Operands {
  std::vector<float> a, bias;
  std::vector<float> bF32;
  std::vector<uint16_t> bBF16;
};

// C = A x B^T + bias in double, with A rounded to bf16 when the weights are bf16.
std::vector<double> reference(const Shape& s, const Operands& o, mtl::MatrixElementType type) {
  uint64_t lda = s.lda ? s.lda : s.K, ldb = s.ldb ? s.ldb : s.K;
  std::vector<double> c(s.M * s.N);
  for (uint64_t m = 0; m < s.M; ++m) {
    for (uint64_t n = 0; n < s.N; ++n) {
      double sum = s.bias ? o.bias[n] : 0.0;
      for (uint64_t k = 0; k < s.K; ++k) {
        float a = o.a[m * lda + k];
        float b = type == mtl::MatrixElementType::float32 ? o.bF32[n * ldb + k] : fromBF16(o.bBF16[n * ldb + k]);
        if (type == mtl::MatrixElementType::bfloat16) a = fromBF16(toBF16(a));
        sum += static_cast<double>(a) * static_cast<double>(b);
      }
      c[m * s.N + n] = sum;
    }
  }
  return c;
}

// Normalised mean squared error of `actual` against `expected`.
double nmse(const std::vector<double>& expected, const std::vector<double>& actual) {
  double error = 0, energy = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    error += (expected[i] - actual[i]) * (expected[i] - actual[i]);
    energy += expected[i] * expected[i];
  }
  return energy == 0 ? error : error / energy;
}

class MatrixMultiplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = gpuDevice();
    queue = device->makeCommandQueue();
  }

  template <class T>
  std::shared_ptr<mtl::Buffer> bufferOf(const std::vector<T>& values, uint64_t offsetElements) {
    std::vector<T> padded(offsetElements, T{});
    padded.insert(padded.end(), values.begin(), values.end());
    return device->makeBuffer(padded.data(), padded.size() * sizeof(T));
  }

  // Runs one product and returns C (packed M x N) as doubles.
  std::vector<double> run(const Shape& s, const Operands& o, mtl::MatrixElementType type,
                          mtl::PrimitiveImplementation implementation) {
    mtl::MatrixMultiplicationDescriptor d;
    d.rows = s.M;
    d.columns = s.N;
    d.interiorColumns = s.K;
    d.weightType = type;
    d.hasBias = s.bias;
    d.leftRowStride = s.lda;
    d.rightRowStride = s.ldb;
    d.resultRowStride = s.ldc;
    d.implementation = implementation;
    auto product = mtl::MatrixMultiplication::make(device, d);
    EXPECT_EQ(product->runsNatively(), implementation == mtl::PrimitiveImplementation::native);
    uint64_t ldc = s.ldc ? s.ldc : s.N;
    uint64_t off = s.offsetElements;
    auto a = bufferOf(o.a, off);
    auto b = type == mtl::MatrixElementType::float32 ? bufferOf(o.bF32, off) : bufferOf(o.bBF16, off);
    auto c = bufferOf(std::vector<float>(ldc * s.M, -1.0f), off);
    std::optional<mtl::BufferBinding> bias;
    if (s.bias) bias = mtl::BufferBinding{bufferOf(o.bias, off), off * 4};
    uint64_t bSize = type == mtl::MatrixElementType::float32 ? 4 : 2;
    auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      product->encode(encoder, {a, off * 4}, {b, off * bSize}, bias, {c, off * 4});
    });
    EXPECT_FALSE(feedback.error.has_value()) << feedback.error->what();
    const float* values = static_cast<const float*>(c->contents()) + off;
    std::vector<double> result(s.M * s.N);
    for (uint64_t m = 0; m < s.M; ++m) {
      for (uint64_t n = 0; n < s.N; ++n) result[m * s.N + n] = values[m * ldc + n];
      // Padding between rows is never written.
      for (uint64_t n = s.N; n < ldc && m + 1 < s.M; ++n) EXPECT_EQ(values[m * ldc + n], -1.0f);
    }
    return result;
  }

  std::shared_ptr<mtl::Device> device;
  std::shared_ptr<mtl::CommandQueue> queue;
};

Operands randomOperands(const Shape& s, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  uint64_t lda = s.lda ? s.lda : s.K, ldb = s.ldb ? s.ldb : s.K;
  Operands o;
  o.a.resize(s.M * lda);
  for (auto& v : o.a) v = uniform(random);
  o.bF32.resize(s.N * ldb);
  for (auto& v : o.bF32) v = uniform(random);
  for (float v : o.bF32) o.bBF16.push_back(toBF16(v));
  o.bias.resize(s.N);
  for (auto& v : o.bias) v = uniform(random);
  return o;
}

TEST_F(MatrixMultiplicationTest, BothPathsMatchTheReference) {
  const std::vector<Shape> shapes = {
      {1, 1, 1},
      {5, 7, 3},
      {33, 17, 65, 0, 0, 0, 0, true},
      {64, 48, 128},
      {3, 130, 257, 260, 262, 133, 3, true},  // strided rows, operands at odd element offsets
      {37, 9, 4, 0, 0, 0, 1, false},
  };
  for (auto type : {mtl::MatrixElementType::float32, mtl::MatrixElementType::bfloat16}) {
    for (auto implementation : {mtl::PrimitiveImplementation::native, mtl::PrimitiveImplementation::kernel}) {
      for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        SCOPED_TRACE(testing::Message() << "shape " << s.M << "x" << s.N << "x" << s.K << " bf16 "
                                        << (type == mtl::MatrixElementType::bfloat16) << " native "
                                        << (implementation == mtl::PrimitiveImplementation::native));
        Operands o = randomOperands(s, static_cast<uint32_t>(i + 1));
        auto expected = reference(s, o, type);
        auto actual = run(s, o, type, implementation);
        EXPECT_LT(nmse(expected, actual), 1e-10);
      }
    }
  }
}

TEST_F(MatrixMultiplicationTest, RunsInOrderWithDispatches) {
  // A kernel adds 1 to A, the product reads the new A, and a second kernel doubles C.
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
  for (auto implementation : {mtl::PrimitiveImplementation::native, mtl::PrimitiveImplementation::kernel}) {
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
    std::vector<float> c(4);
    std::memcpy(c.data(), cBuffer->contents(), 16);
    EXPECT_EQ(c, (std::vector<float>{2, 8, 10, 16}));
  }
}

TEST_F(MatrixMultiplicationTest, RefusesOperandsThatDoNotFit) {
  auto make = [&](mtl::MatrixMultiplicationDescriptor d) { return mtl::MatrixMultiplication::make(device, d); };
  EXPECT_THROW(make({0, 4, 4}), mtl::Error);
  mtl::MatrixMultiplicationDescriptor shortStride{4, 4, 4};
  shortStride.leftRowStride = 3;
  EXPECT_THROW(make(shortStride), mtl::Error);

  auto product = make({4, 4, 4});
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
  std::vector<uint8_t> page(8192);
  void* aligned = page.data() + (4096 - reinterpret_cast<uintptr_t>(page.data()) % 4096) % 4096;
  auto readOnly = device->makeBufferNoCopy(aligned, 64);
  EXPECT_THROW(product->encode(*encoder, {big, 0}, {big, 0}, std::nullopt, {readOnly, 0}), mtl::Error);
  encoder->endEncoding();
  EXPECT_TRUE(buffer->commands().empty());
}

}  // namespace
