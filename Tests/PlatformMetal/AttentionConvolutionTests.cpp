// Attention and convolution through the operation harness, native kernel bindings, and the
// queue's per-command status checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/Metal/Attention.h"
#include "Platform/Metal/Convolution.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/NativeKernel.h"
#include "Support/GpuTesting.h"
#include "Support/OpTestHarness.h"
#include "Support/ReferenceMath.h"

namespace {

using TestSupport::gpuDevice;

struct AttentionSpec {
  const char* label;
  uint64_t batch, queries, keys, heads, headDimension;
  std::optional<int64_t> causalOffset = std::nullopt;
  bool mask = false;
  uint64_t keyBlock = 0;      // native block; small blocks exercise the running softmax
  uint64_t extraStride = 0;   // row padding of every tensor
};

std::vector<double> runAttention(const std::shared_ptr<mtl::Device>& device, const AttentionSpec& s,
                                 mtl::PrimitiveImplementation path, const TestSupport::AttentionReference& in) {
  mtl::AttentionDescriptor d;
  d.hasKeyMask = s.mask;
  d.implementation = path;
  d.keyBlock = s.keyBlock;
  auto attention = mtl::Attention::make(device, d);
  const uint64_t row = s.heads * s.headDimension, stride = row + s.extraStride;
  auto strided = [&](const std::vector<float>& values, uint64_t tokens) {
    std::vector<uint16_t> data(s.batch * tokens * stride, 0xFFFF);
    for (uint64_t t = 0; t < s.batch * tokens; ++t)
      for (uint64_t e = 0; e < row; ++e) data[t * stride + e] = TestSupport::toBF16(values[t * row + e]);
    return TestSupport::bufferOf(device, data);
  };
  auto output = strided(std::vector<float>(s.batch * s.queries * row, -3.0f), s.queries);
  mtl::AttentionShape shape;
  shape.batch = s.batch;
  shape.queries = s.queries;
  shape.keys = s.keys;
  shape.heads = s.heads;
  shape.headDimension = s.headDimension;
  shape.queryRowStride = shape.keyRowStride = shape.valueRowStride = shape.outputRowStride = stride;
  shape.causalOffset = s.causalOffset;
  mtl::AttentionOperands operands{{strided(in.q, s.queries), 0}, {strided(in.k, s.keys), 0},
                                  {strided(in.v, s.keys), 0}, {output, 0}};
  if (s.mask) operands.keyMask = mtl::BufferBinding{TestSupport::bufferOf(device, in.mask), 0};
  auto queue = device->makeCommandQueue();
  auto feedback = TestSupport::runCommands(
      *queue, [&](mtl::ComputeCommandEncoder& encoder) { attention->encode(encoder, shape, operands); });
  EXPECT_FALSE(feedback.error.has_value()) << feedback.error->what();
  auto stored = TestSupport::valuesOf<uint16_t>(output, s.batch * s.queries * stride);
  std::vector<double> result(s.batch * s.queries * row);
  for (uint64_t t = 0; t < s.batch * s.queries; ++t) {
    for (uint64_t e = 0; e < row; ++e) result[t * row + e] = TestSupport::fromBF16(stored[t * stride + e]);
    // Row padding is never written.
    for (uint64_t e = row; e < stride; ++e) EXPECT_EQ(stored[t * stride + e], 0xFFFF);
  }
  return result;
}

std::vector<mtl::PrimitiveImplementation> paths(const mtl::Device& device) {
  std::vector<mtl::PrimitiveImplementation> list;
  if (TestSupport::runsNativePrimitives(device)) list.push_back(mtl::PrimitiveImplementation::native);
  list.push_back(mtl::PrimitiveImplementation::kernel);
  return list;
}

TEST(Attention, EveryPathMatchesTheReference) {
  auto device = gpuDevice();
  const std::vector<AttentionSpec> specs = {
      {"one query one key", 1, 1, 1, 1, 8},
      {"odd sizes", 1, 13, 17, 3, 16},
      {"several key blocks", 1, 9, 70, 2, 32, std::nullopt, false, 16},
      {"causal", 1, 21, 21, 2, 8, 0, false, 8},
      {"causal offset into a longer key list", 2, 7, 19, 3, 16, 12, false, 8},
      {"masked keys and padded rows", 2, 11, 23, 2, 24, std::nullopt, true, 8, 5},
      {"causal with masked first keys", 1, 6, 6, 1, 8, 0, true, 4},
      {"negative offset hides every key from early queries", 1, 8, 8, 2, 8, -3, false, 4},
      {"several query blocks and a tail, masked", 2, 300, 90, 2, 16, std::nullopt, true, 32, 3},
      {"causal over several query blocks", 1, 260, 260, 1, 8, 0, false, 64},
      // A one-row query tail at the real head width: its products must read K and V in the
      // layouts they were packed in for the full query blocks.
      {"one-query tail at head width 128", 1, 129, 96, 2, 128, std::nullopt, false, 48},
  };
  std::vector<TestSupport::OpCase> cases;
  uint32_t seed = 100;
  for (const auto& spec : specs) {
    auto input = std::make_shared<TestSupport::AttentionReference>();
    input->batch = spec.batch;
    input->queries = spec.queries;
    input->keys = spec.keys;
    input->heads = spec.heads;
    input->headDimension = spec.headDimension;
    input->causalOffset = spec.causalOffset;
    uint64_t row = spec.heads * spec.headDimension;
    input->q = TestSupport::roundedThroughBF16(TestSupport::randomValues(spec.batch * spec.queries * row, seed++, -2, 2));
    input->k = TestSupport::roundedThroughBF16(TestSupport::randomValues(spec.batch * spec.keys * row, seed++, -2, 2));
    input->v = TestSupport::roundedThroughBF16(TestSupport::randomValues(spec.batch * spec.keys * row, seed++));
    if (spec.mask) {
      input->mask = TestSupport::randomValues(spec.batch * spec.keys, seed++, -1, 1);
      // Remove every third key, and in the second case the first two keys of each batch.
      for (uint64_t j = 0; j < input->mask.size(); ++j) {
        if (j % 3 == 1 || (spec.causalOffset && j % spec.keys < 2)) input->mask[j] = -std::numeric_limits<float>::infinity();
      }
    }
    for (auto path : paths(*device)) {
      std::string shape = std::string(spec.label) + (path == mtl::PrimitiveImplementation::native ? " native" : " kernel");
      cases.push_back({"attention_bf16", shape, TestSupport::OpKind::attention,
                       [device, spec, path, input] { return runAttention(device, spec, path, *input); },
                       [input] { return TestSupport::referenceAttention(*input); }});
    }
  }
  TestSupport::runOpCases(cases);
}

TEST(Attention, RefusesOperandsThatDoNotFit) {
  auto device = gpuDevice();
  auto attention = mtl::Attention::make(device, {});
  auto small = device->makeBuffer(2 * 4 * 8 - 2);
  auto big = device->makeBuffer(4096);
  mtl::AttentionShape shape;
  shape.queries = 4;
  shape.keys = 4;
  shape.heads = 1;
  shape.headDimension = 8;
  struct Case {
    const char* message;
    mtl::AttentionShape shape;
    mtl::AttentionOperands operands;
  };
  mtl::AttentionShape zero = shape;
  zero.heads = 0;
  mtl::AttentionShape narrow = shape;
  narrow.keyRowStride = 4;
  const std::vector<Case> cases = {
      {"Q needs 64 bytes at offset 0 of a 62-byte buffer", shape, {{small, 0}, {big, 0}, {big, 0}, {big, 0}}},
      {"O offset 1 is not a multiple of 2", shape, {{big, 0}, {big, 0}, {big, 0}, {big, 1}}},
      {"the attention takes no key mask", shape, {{big, 0}, {big, 0}, {big, 0}, {big, 0}, mtl::BufferBinding{big, 0}}},
      {"must be at least 1", zero, {{big, 0}, {big, 0}, {big, 0}, {big, 0}}},
      {"a row stride is shorter", narrow, {{big, 0}, {big, 0}, {big, 0}, {big, 0}}},
  };
  for (const auto& c : cases) {
    try {
      attention->invocation(c.shape, c.operands);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const mtl::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Grouped-query attention on the native path: each group of query heads reads one key-value
// head, which is the same as attention over key-value heads repeated for every query head.
TEST(Attention, GroupedQueryHeadsReadTheirSharedKeyValueHead) {
  auto device = gpuDevice();
  if (!TestSupport::runsNativePrimitives(*device)) GTEST_SKIP() << "grouped heads run on the native path only";
  const uint64_t queries = 9, keys = 13, heads = 6, groups = 2, D = 16, group = heads / groups;
  auto input = std::make_shared<TestSupport::AttentionReference>();
  input->queries = queries;
  input->keys = keys;
  input->heads = heads;
  input->headDimension = D;
  input->causalOffset = 4;
  input->q = TestSupport::roundedThroughBF16(TestSupport::randomValues(queries * heads * D, 7, -2, 2));
  const auto k = TestSupport::roundedThroughBF16(TestSupport::randomValues(keys * groups * D, 8, -2, 2));
  const auto v = TestSupport::roundedThroughBF16(TestSupport::randomValues(keys * groups * D, 9));
  for (uint64_t j = 0; j < keys; ++j) {
    for (uint64_t h = 0; h < heads; ++h) {
      for (uint64_t d = 0; d < D; ++d) {
        input->k.push_back(k[(j * groups + h / group) * D + d]);
        input->v.push_back(v[(j * groups + h / group) * D + d]);
      }
    }
  }
  auto bf16 = [&](const std::vector<float>& values) {
    std::vector<uint16_t> bits;
    for (float value : values) bits.push_back(TestSupport::toBF16(value));
    return TestSupport::bufferOf(device, bits);
  };
  auto output = bf16(std::vector<float>(queries * heads * D, 0.0f));
  mtl::AttentionDescriptor descriptor;
  descriptor.implementation = mtl::PrimitiveImplementation::native;
  auto attention = mtl::Attention::make(device, descriptor);
  mtl::AttentionShape shape;
  shape.queries = queries;
  shape.keys = keys;
  shape.heads = heads;
  shape.keyValueHeads = groups;
  shape.headDimension = D;
  shape.causalOffset = 4;
  auto queue = device->makeCommandQueue();
  auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    attention->encode(encoder, shape, {{bf16(input->q), 0}, {bf16(k), 0}, {bf16(v), 0}, {output, 0}});
  });
  ASSERT_FALSE(feedback.error.has_value()) << feedback.error->what();
  auto stored = TestSupport::valuesOf<uint16_t>(output, queries * heads * D);
  std::vector<double> actual;
  for (auto bits : stored) actual.push_back(TestSupport::fromBF16(bits));
  EXPECT_LT(TestSupport::normalisedMeanSquaredError(TestSupport::referenceAttention(*input), actual), 1e-4);

  // Heads that key-value heads do not divide are refused, and so is the kernel path.
  shape.keyValueHeads = 4;
  EXPECT_THROW(attention->invocation(shape, {{output, 0}, {output, 0}, {output, 0}, {output, 0}}), mtl::Error);
  descriptor.implementation = mtl::PrimitiveImplementation::kernel;
  shape.keyValueHeads = groups;
  EXPECT_THROW(mtl::Attention::make(device, descriptor)
                   ->invocation(shape, {{output, 0}, {output, 0}, {output, 0}, {output, 0}}),
               mtl::Error);
}

struct ConvolutionSpec {
  const char* label;
  uint64_t batch, height, width, inputChannels, outputChannels, kernelSize, stride;
  bool upsample = false;
  bool bias = true;
};

TEST(Convolution, EveryPathMatchesTheReference) {
  auto device = gpuDevice();
  const std::vector<ConvolutionSpec> specs = {
      {"1x1", 1, 5, 7, 16, 8, 1, 1},
      {"3x3 odd image", 2, 7, 9, 16, 24, 3, 1},
      {"3x3 stride 2 odd image", 1, 9, 11, 16, 16, 3, 2, false, false},
      {"1x1 stride 2", 1, 6, 5, 8, 16, 1, 2},
      {"1x1 upsampled", 1, 4, 3, 16, 8, 1, 1, true},
      {"1x1 stride 2 upsampled", 2, 3, 5, 8, 8, 1, 2, true},
      {"3x3 upsampled", 1, 5, 4, 16, 16, 3, 1, true},
      {"3x3 stride 2 upsampled", 1, 3, 3, 8, 16, 3, 2, true},
  };
  std::vector<TestSupport::OpCase> cases;
  uint32_t seed = 500;
  for (const auto& spec : specs) {
    auto in = std::make_shared<TestSupport::ConvolutionReference>();
    in->batch = spec.batch;
    in->height = spec.height;
    in->width = spec.width;
    in->inputChannels = spec.inputChannels;
    in->outputChannels = spec.outputChannels;
    in->kernelSize = spec.kernelSize;
    in->stride = spec.stride;
    in->upsample = spec.upsample;
    in->input = TestSupport::roundedThroughBF16(
        TestSupport::randomValues(spec.batch * spec.height * spec.width * spec.inputChannels, seed++));
    in->weights = TestSupport::roundedThroughBF16(TestSupport::randomValues(
        spec.outputChannels * spec.kernelSize * spec.kernelSize * spec.inputChannels, seed++));
    if (spec.bias) in->bias = TestSupport::randomValues(spec.outputChannels, seed++);
    for (auto path : paths(*device)) {
    std::string shape = std::string(spec.label) + (path == mtl::PrimitiveImplementation::native ? " native" : " kernel");
    cases.push_back({"convolution_bf16", shape, TestSupport::OpKind::bfloat16Output,
                     [device, spec, in, path] {
                       mtl::ConvolutionDescriptor d{spec.kernelSize, spec.stride, spec.bias, spec.upsample, path};
                       auto convolution = mtl::Convolution::make(device, d);
                       mtl::ConvolutionShape shape{spec.batch, spec.height, spec.width, spec.inputChannels,
                                                   spec.outputChannels};
                       auto [outH, outW] = convolution->outputSize(shape);
                       size_t outputs = spec.batch * outH * outW * spec.outputChannels;
                       auto output = device->makeBuffer(outputs * 2);
                       mtl::ConvolutionOperands operands{
                           {TestSupport::bufferOf(device, TestSupport::toBF16(in->input)), 0},
                           {TestSupport::bufferOf(device, TestSupport::toBF16(in->weights)), 0},
                           {output, 0}};
                       if (spec.bias) operands.bias = mtl::BufferBinding{TestSupport::bufferOf(device, in->bias), 0};
                       auto queue = device->makeCommandQueue();
                       auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
                         convolution->encode(encoder, shape, operands);
                       });
                       EXPECT_FALSE(feedback.error.has_value()) << feedback.error->what();
                       std::vector<double> result;
                       for (uint16_t value : TestSupport::valuesOf<uint16_t>(output, outputs)) {
                         result.push_back(TestSupport::fromBF16(value));
                       }
                       return result;
                     },
                     [in] { return TestSupport::referenceConvolution(*in); }});
    }
  }
  TestSupport::runOpCases(cases);
}

TEST(Convolution, RefusesWhatItCannotRun) {
  auto device = gpuDevice();
  if (!TestSupport::runsNativePrimitives(*device)) {
    mtl::ConvolutionDescriptor native;
    native.implementation = mtl::PrimitiveImplementation::native;
    EXPECT_THROW(mtl::Convolution::make(device, native), mtl::Error);
  }
  EXPECT_THROW(mtl::Convolution::make(device, {5, 1}), mtl::Error);
  // The kernel reads OHWI weights only.
  EXPECT_THROW(mtl::Convolution::make(device, {3, 1, true, false, mtl::PrimitiveImplementation::kernel, true}),
               mtl::Error);
  EXPECT_THROW(mtl::Convolution::make(device, {3, 3}), mtl::Error);
  auto convolution = mtl::Convolution::make(device, {3, 1, true});
  auto big = device->makeBuffer(1 << 16);
  mtl::ConvolutionShape shape{1, 4, 4, 8, 8};
  EXPECT_THROW(convolution->invocation(shape, {{big, 0}, {big, 0}, {big, 0}}), mtl::Error);  // no bias
  auto small = device->makeBuffer(4 * 4 * 8 * 2 - 2);
  EXPECT_THROW(convolution->invocation(shape, {{small, 0}, {big, 0}, {big, 0}, mtl::BufferBinding{big, 0}}), mtl::Error);
  EXPECT_NO_THROW(convolution->invocation(shape, {{big, 0}, {big, 0}, {big, 0}, mtl::BufferBinding{big, 0}}));
}

// A native implementation of a kernel that adds 100 where the OpenCL kernel adds 1, so a test
// sees which one ran; it fails on a negative value.
class AddHundred final : public mtl::NativeKernel {
 public:
  void run(std::span<char* const> pointers, const mtl::NativeDispatchGrid& grid) const override {
    auto* data = reinterpret_cast<int*>(pointers[0]);
    int64_t count = grid.threadgroups.product() * grid.threadsPerThreadgroup.product();
    for (int64_t i = 0; i < count; ++i) {
      if (data[i] < 0) throw std::runtime_error("refused a negative value");
      data[i] += 100;
    }
  }
};

TEST(NativeKernels, ABoundFunctionRunsNativelyInQueueOrderAndReportsItsFailure) {
  auto device = gpuDevice();
  auto library = TestSupport::compileLibrary(R"CL(
__kernel void bump_native_test(LUMORA_BUFFER(int, data)) { LUMORA_BIND(int, data); data[get_global_id(0)] += 1; }
__kernel void double_native_test(LUMORA_BUFFER(int, data)) { LUMORA_BIND(int, data); data[get_global_id(0)] *= 2; }
)CL");
  auto bump = TestSupport::makePipeline(library, "bump_native_test", {4, 1, 1});
  auto twice = TestSupport::makePipeline(library, "double_native_test", {4, 1, 1});
  auto queue = device->makeCommandQueue();
  auto data = TestSupport::bufferOf(device, std::vector<int>{1, 2, 3, 4});
  auto commit = [&] {
    return TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      encoder.setArgumentTable(TestSupport::tableOf(device, {{data, 0}}));
      encoder.setComputePipelineState(twice);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
      encoder.setComputePipelineState(bump);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
      encoder.setComputePipelineState(twice);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
    });
  };
  bool native = device->supportsNativeKernels();
  device->bindNativeKernel("bump_native_test", std::make_shared<AddHundred>());
  ASSERT_FALSE(commit().error.has_value());
  // (x * 2 + bump) * 2: the binding replaces the kernel only where native kernels run.
  int added = native ? 100 : 1;
  EXPECT_EQ(TestSupport::valuesOf<int>(data, 4),
            (std::vector<int>{(2 + added) * 2, (4 + added) * 2, (6 + added) * 2, (8 + added) * 2}));
  if (native) {
    // The middle command fails: the commit reports it, though the last command succeeds.
    std::vector<int> failing{-1, 0, 0, 0};
    std::memcpy(data->contents(), failing.data(), 16);
    auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
      encoder.setArgumentTable(TestSupport::tableOf(device, {{data, 0}}));
      encoder.setComputePipelineState(twice);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
      encoder.setComputePipelineState(bump);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
      encoder.setComputePipelineState(twice);
      encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
    });
    ASSERT_TRUE(feedback.error.has_value());
    EXPECT_NE(std::string(feedback.error->what()).find("bump_native_test failed: refused a negative value"), std::string::npos)
        << feedback.error->what();
  }
  device->bindNativeKernel("bump_native_test", nullptr);
  std::vector<int> start{1, 2, 3, 4};
  std::memcpy(data->contents(), start.data(), 16);
  ASSERT_FALSE(commit().error.has_value());
  EXPECT_EQ(TestSupport::valuesOf<int>(data, 4), (std::vector<int>{6, 10, 14, 18}));
}

}  // namespace
