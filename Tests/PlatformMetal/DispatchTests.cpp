// Dispatches through the layer on the real device: the binding convention, the checks made
// when a dispatch is encoded, command-buffer order and the commit's feedback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Platform/Metal/CounterHeap.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/SharedEvent.h"
#include "Platform/Metal/Tensor.h"
#include "Support/GpuTesting.h"

namespace {

using TestSupport::gpuDevice;
using TestSupport::makePipeline;
using TestSupport::runCommands;
using TestSupport::tableOf;

// One library for the whole file: PoCL compiles each kernel again per work-group size, so the
// tests share kernels and shapes.
const char* kSource = R"CL(
__kernel void fill_bytes(LUMORA_BUFFER(uchar, out), LUMORA_BUFFER(const uint, count)) {
  LUMORA_BIND(uchar, out);
  LUMORA_BIND(const uint, count);
  uint i = get_global_id(0);
  if (i < count[0]) out[i] = (uchar)(0xA0 + i);
}

__kernel void add_one(LUMORA_BUFFER(float, data)) {
  LUMORA_BIND(float, data);
  data[get_global_id(0)] += 1.0f;
}

__kernel void double_into(LUMORA_BUFFER(const float, in), LUMORA_BUFFER(float, out)) {
  LUMORA_BIND(const float, in);
  LUMORA_BIND(float, out);
  out[get_global_id(0)] = 2.0f * in[get_global_id(0)];
}

__kernel void group_sum(LUMORA_BUFFER(const float, in), LUMORA_BUFFER(float, out), LUMORA_THREADGROUP_MEMORY(scratch)) {
  LUMORA_BIND(const float, in);
  LUMORA_BIND(float, out);
  __local float* partial = (__local float*)scratch;
  uint lid = get_local_id(0);
  partial[lid] = in[get_global_id(0)];
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint stride = get_local_size(0) / 2; stride > 0; stride /= 2) {
    if (lid < stride) partial[lid] += partial[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) out[get_group_id(0)] = partial[0];
}

__kernel void tensor_facts(LUMORA_TENSOR(t), LUMORA_BUFFER(ulong, out)) {
  LUMORA_BIND(ulong, out);
  out[0] = t_shape.s0; out[1] = t_shape.s1; out[2] = t_shape.s8; out[3] = t_shape.s9;
  out[4] = t_info.x; out[5] = t_info.y; out[6] = t_info.z; out[7] = t_info.w;
  out[8] = (t_data + t_offset)[0];
  out[9] = (t_scales + t_scale_offset)[0];
}

__kernel void takes_scalar(LUMORA_BUFFER(float, data), float value) {
  LUMORA_BIND(float, data);
  data[0] = value;
}

__kernel __attribute__((reqd_work_group_size(4, 1, 1))) void fixed_shape(LUMORA_BUFFER(float, data)) {
  LUMORA_BIND(float, data);
  data[get_global_id(0)] = 7.0f;
}
)CL";

class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library = TestSupport::compileLibrary(kSource); }
  static void TearDownTestSuite() { library.reset(); }

  void SetUp() override {
    device = gpuDevice();
    queue = device->makeCommandQueue();
  }

  std::shared_ptr<mtl::Buffer> floats(std::vector<float> values) {
    return device->makeBuffer(values.data(), values.size() * sizeof(float));
  }
  static std::vector<float> read(const mtl::Buffer& buffer) {
    std::vector<float> values(buffer.length() / sizeof(float));
    std::memcpy(values.data(), buffer.contents(), buffer.length());
    return values;
  }

  static std::shared_ptr<mtl::Library> library;
  std::shared_ptr<mtl::Device> device;
  std::shared_ptr<mtl::CommandQueue> queue;
};

std::shared_ptr<mtl::Library> DispatchTest::library;

// Expects `body` to throw mtl::Error of the layer with `code` and a message containing `text`.
template <class Body>
void expectRefusal(Body body, mtl::ErrorCode code, const std::string& text) {
  try {
    body();
    FAIL() << "no error; expected one containing: " << text;
  } catch (const mtl::Error& error) {
    EXPECT_EQ(error.domain(), mtl::kLayerDomain);
    EXPECT_EQ(error.code(), static_cast<int64_t>(code)) << error.what();
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
  }
}

TEST_F(DispatchTest, KernelWritesThroughABindingAtAnOddByteOffset) {
  auto out = device->makeBuffer(64);
  std::memset(out->contents(), 0x11, 64);
  uint32_t count = 5;
  auto countBuffer = device->makeBuffer(&count, sizeof count);
  auto pipeline = makePipeline(library, "fill_bytes", {8, 1, 1});
  auto feedback = runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setComputePipelineState(pipeline);
    encoder.setArgumentTable(tableOf(device, {{out, 13}, {countBuffer, 0}}));
    encoder.dispatchThreadgroups({1, 1, 1}, {8, 1, 1});
  });
  ASSERT_FALSE(feedback.error.has_value()) << feedback.error->what();
  auto* bytes = static_cast<const uint8_t*>(out->contents());
  for (int i = 0; i < 64; ++i) {
    uint8_t expected = i >= 13 && i < 18 ? static_cast<uint8_t>(0xA0 + (i - 13)) : 0x11;
    EXPECT_EQ(bytes[i], expected) << "byte " << i;
  }
}

TEST_F(DispatchTest, DispatchesRunInRecordedOrderAcrossCommandBuffers) {
  auto data = floats({1, 2, 3, 4});
  auto doubled = device->makeBuffer(16);
  auto addOne = makePipeline(library, "add_one", {4, 1, 1});
  auto doubleInto = makePipeline(library, "double_into", {4, 1, 1});
  std::vector<std::shared_ptr<mtl::CommandBuffer>> buffers;
  for (int i = 0; i < 2; ++i) {
    auto buffer = device->makeCommandBuffer();
    buffer->beginCommandBuffer(device->makeCommandAllocator());
    auto encoder = buffer->makeComputeCommandEncoder();
    encoder->setComputePipelineState(addOne);
    encoder->setArgumentTable(tableOf(device, {{data, 0}}));
    encoder->dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
    encoder->barrier(mtl::BarrierVisibility::device);
    encoder->setComputePipelineState(doubleInto);
    encoder->setArgumentTable(tableOf(device, {{data, 0}, {doubled, 0}}));
    encoder->dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
    encoder->endEncoding();
    buffer->endCommandBuffer();
    buffers.push_back(buffer);
  }
  // The barrier is kept in the list for inspection.
  ASSERT_EQ(buffers[0]->commands().size(), 3u);
  EXPECT_EQ(std::get<mtl::BarrierCommand>(buffers[0]->commands()[1]).visibility, mtl::BarrierVisibility::device);

  std::mutex lock;
  std::vector<mtl::CommitFeedback> feedbacks;
  double before = mtl::hostMediaTime();
  queue->commit(buffers, {[&](const mtl::CommitFeedback& feedback) {
                  std::lock_guard guard(lock);
                  feedbacks.push_back(feedback);
                }});
  queue->waitUntilCompleted();
  double after = mtl::hostMediaTime();
  EXPECT_EQ(read(*data), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(read(*doubled), (std::vector<float>{6, 8, 10, 12}));
  ASSERT_EQ(feedbacks.size(), 1u);
  const auto& feedback = feedbacks[0];
  EXPECT_FALSE(feedback.error.has_value());
  // GPU times are host media times: inside the commit's host interval (a millisecond of slack
  // for the clock calibration), start before end.
  EXPECT_LE(feedback.gpuStartTime, feedback.gpuEndTime);
  EXPECT_GT(feedback.gpuStartTime, before - 1e-3);
  EXPECT_LT(feedback.gpuEndTime, after + 1e-3);
  for (const auto& buffer : buffers) EXPECT_EQ(buffer->status(), mtl::CommandBufferStatus::completed);
}

TEST_F(DispatchTest, ThreadgroupMemoryIsTheTrailingLocalArgument) {
  std::vector<float> values(16);
  for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(i);
  auto in = floats(values);
  auto out = device->makeBuffer(4 * sizeof(float));
  auto pipeline = makePipeline(library, "group_sum", {4, 1, 1});
  auto feedback = runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setComputePipelineState(pipeline);
    encoder.setArgumentTable(tableOf(device, {{in, 0}, {out, 0}}));
    encoder.setThreadgroupMemoryLength(4 * sizeof(float), 0);
    encoder.dispatchThreadgroups({4, 1, 1}, {4, 1, 1});
  });
  ASSERT_FALSE(feedback.error.has_value());
  EXPECT_EQ(read(*out), (std::vector<float>{6, 22, 38, 54}));

  // The length stays set; a later kernel without threadgroup memory ignores it.
  auto data = floats({1, 2, 3, 4});
  feedback = runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setThreadgroupMemoryLength(16, 0);
    encoder.setComputePipelineState(makePipeline(library, "add_one", {4, 1, 1}));
    encoder.setArgumentTable(tableOf(device, {{data, 0}}));
    encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
  });
  ASSERT_FALSE(feedback.error.has_value());
  EXPECT_EQ(read(*data), (std::vector<float>{2, 3, 4, 5}));
}

TEST_F(DispatchTest, BindingsAreCheckedAgainstTheKernelsArguments) {
  auto a = device->makeBuffer(64);
  auto b = device->makeBuffer(64);
  auto buffer = device->makeCommandBuffer();
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  auto encoder = buffer->makeComputeCommandEncoder();
  struct Case {
    const char* function;
    std::shared_ptr<mtl::ArgumentTable> table;
    uint64_t threadgroupMemory;
    const char* message;
  };
  auto withGap = device->makeArgumentTable({3, true, "gap"});
  withGap->setBuffer(a, 0, 0);
  withGap->setBuffer(b, 0, 2);
  std::vector<Case> cases = {
      {"double_into", tableOf(device, {{a, 0}}), 0, "binding 1 is not set"},
      {"add_one", tableOf(device, {{a, 0}, {b, 0}}), 0, "also binds entry 1"},
      {"double_into", withGap, 0, "binding 1 is not set"},
      {"takes_scalar", tableOf(device, {{a, 0}, {b, 0}}), 0, "argument 2 of kernel takes_scalar is a plain value"},
      {"group_sum", tableOf(device, {{a, 0}, {b, 0}}), 0, "takes threadgroup memory but the dispatch sets no length"},
      {"add_one", nullptr, 0, "binding 0 is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    encoder->setComputePipelineState(makePipeline(library, c.function));
    encoder->setArgumentTable(c.table);
    encoder->setThreadgroupMemoryLength(c.threadgroupMemory, 0);
    expectRefusal([&] { encoder->dispatchThreadgroups({1, 1, 1}, {4, 1, 1}); }, mtl::ErrorCode::bindingMismatch,
                  c.message);
  }
  // Nothing refused was recorded.
  EXPECT_TRUE(buffer->commands().empty());
}

TEST_F(DispatchTest, TensorBindingCarriesItsDescriptor) {
  auto data = device->makeBuffer(256);
  static_cast<uint8_t*>(data->contents())[16] = 0x5C;
  auto scales = device->makeBuffer(16);
  static_cast<uint8_t*>(scales->contents())[4] = 0x7F;
  mtl::TensorDescriptor descriptor;
  int64_t dims[] = {64, 3};
  int64_t strides[] = {1, 64};
  int64_t factors[] = {32, 1};
  descriptor.dimensions = *mtl::TensorExtents::make(dims);
  descriptor.strides = *mtl::TensorExtents::make(strides);
  descriptor.dataType = mtl::TensorDataType::int4;
  descriptor.auxiliaryPlanes[1] = {mtl::TensorDataType::ue8m0, *mtl::TensorExtents::make(factors)};
  auto tensor = device->makeTensor(descriptor, {{0, data, 16}, {1, scales, 4}});
  auto out = device->makeBuffer(10 * sizeof(uint64_t));
  auto table = device->makeArgumentTable({2, true, "tensor"});
  table->setTensor(tensor, 0);
  table->setBuffer(out, 0, 1);
  auto feedback = runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setComputePipelineState(makePipeline(library, "tensor_facts"));
    encoder.setArgumentTable(table);
    encoder.dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
  });
  ASSERT_FALSE(feedback.error.has_value());
  std::vector<uint64_t> facts(10);
  std::memcpy(facts.data(), out->contents(), out->length());
  EXPECT_EQ(facts, (std::vector<uint64_t>{64, 3, 1, 64, 2, 143, 32, 1, 0x5C, 0x7F}));
}

TEST_F(DispatchTest, ThreadsPerThreadgroupAreEnforced) {
  // A pipeline whose kernel declares 4 x 1 x 1 cannot be made for another shape...
  expectRefusal([&] { makePipeline(library, "fixed_shape", {8, 1, 1}); }, mtl::ErrorCode::pipelineRefused,
                "declares 4x1x1 threads per threadgroup, the pipeline requires 8x1x1");
  // ...nor for more threads than the device runs.
  int64_t tooMany = device->maxTotalThreadsPerThreadgroup() * 2;
  expectRefusal([&] { makePipeline(library, "add_one", {tooMany, 1, 1}); }, mtl::ErrorCode::pipelineRefused,
                "cannot run");
  // A pipeline without a shape takes the kernel's declared one.
  EXPECT_EQ(makePipeline(library, "fixed_shape")->requiredThreadsPerThreadgroup(), (mtl::Size{4, 1, 1}));

  auto data = device->makeBuffer(64);
  auto buffer = device->makeCommandBuffer();
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  auto encoder = buffer->makeComputeCommandEncoder();
  encoder->setComputePipelineState(makePipeline(library, "add_one", {4, 1, 1}));
  encoder->setArgumentTable(tableOf(device, {{data, 0}}));
  expectRefusal([&] { encoder->dispatchThreadgroups({2, 1, 1}, {2, 2, 1}); }, mtl::ErrorCode::pipelineRefused,
                "requires 4x1x1 threads per threadgroup, the dispatch asks for 2x2x1");
  expectRefusal([&] { encoder->dispatchThreadgroups({0, 1, 1}, {4, 1, 1}); }, mtl::ErrorCode::invalidArgument,
                "sizes must be positive");
  encoder->dispatchThreadgroups({2, 1, 1}, {4, 1, 1});
  EXPECT_EQ(buffer->commands().size(), 1u);
}

TEST_F(DispatchTest, UnknownFunctionListsTheLibrarysFunctionsSorted) {
  expectRefusal([&] { makePipeline(library, "no_such_kernel"); }, mtl::ErrorCode::functionNotFound,
                "(available: add_one, double_into, fill_bytes, fixed_shape, group_sum, takes_scalar, tensor_facts)");
}

TEST_F(DispatchTest, BuildFailureCarriesTheLogWithTheSourcesLineNumbers) {
  try {
    TestSupport::compileLibrary("__kernel void ok(LUMORA_BUFFER(float, x)) {}\n\n__kernel void broken() { undeclared = 1; }\n");
    FAIL() << "the build succeeded";
  } catch (const mtl::Error& error) {
    EXPECT_EQ(error.domain(), mtl::kOpenCLDomain);
    EXPECT_EQ(error.code(), CL_BUILD_PROGRAM_FAILURE);
    EXPECT_EQ(error.call(), "clBuildProgram");
    EXPECT_NE(error.description().find(":3:"), std::string::npos) << error.description();
    EXPECT_NE(error.description().find("undeclared"), std::string::npos) << error.description();
  }
}

TEST_F(DispatchTest, CommandBufferLifeIsEnforced) {
  auto buffer = device->makeCommandBuffer();
  std::shared_ptr<mtl::CommandBuffer> list[] = {buffer};
  expectRefusal([&] { buffer->makeComputeCommandEncoder(); }, mtl::ErrorCode::invalidState, "notBegun");
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  expectRefusal([&] { queue->commit(list); }, mtl::ErrorCode::invalidState, "recording, not ended");
  auto encoder = buffer->makeComputeCommandEncoder();
  expectRefusal([&] { buffer->makeComputeCommandEncoder(); }, mtl::ErrorCode::invalidState, "already open");
  expectRefusal([&] { buffer->endCommandBuffer(); }, mtl::ErrorCode::invalidState, "still open");
  encoder->endEncoding();
  expectRefusal([&] { encoder->barrier(mtl::BarrierVisibility::none); }, mtl::ErrorCode::invalidState, "has ended");
  buffer->endCommandBuffer();
  std::shared_ptr<mtl::CommandBuffer> twice[] = {buffer, buffer};
  expectRefusal([&] { queue->commit(twice); }, mtl::ErrorCode::invalidArgument, "occurs twice");
  EXPECT_EQ(buffer->status(), mtl::CommandBufferStatus::ended);
  // An empty list still completes with times.
  std::optional<mtl::CommitFeedback> feedback;
  queue->commit(list, {[&](const mtl::CommitFeedback& f) { feedback = f; }});
  queue->waitUntilCompleted();
  ASSERT_TRUE(feedback.has_value());
  EXPECT_GT(feedback->gpuEndTime, 0.0);
  expectRefusal([&] { queue->commit(list); }, mtl::ErrorCode::invalidState, "completed, not ended");
  // A completed buffer records again from scratch.
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  EXPECT_TRUE(buffer->commands().empty());
}

TEST_F(DispatchTest, TimestampsAndSharedEventsFollowTheWork) {
  auto data = floats(std::vector<float>(4096, 0.0f));
  auto heap = device->makeCounterHeap({mtl::CounterHeapType::timestamp, 3});
  auto pipeline = makePipeline(library, "add_one", {4, 1, 1});
  auto event = device->makeSharedEvent();
  auto feedback = runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.writeTimestamp(heap, 0);
    encoder.setComputePipelineState(pipeline);
    encoder.setArgumentTable(tableOf(device, {{data, 0}}));
    encoder.dispatchThreadgroups({1024, 1, 1}, {4, 1, 1});
    encoder.writeTimestamp(heap, 1);
  });
  queue->signalEvent(event, 7);
  EXPECT_TRUE(event->waitUntilSignaledValue(7, std::chrono::seconds(30)));
  auto bytes = heap->resolveCounterRange(0, 3);
  uint64_t ticks[3];
  std::memcpy(ticks, bytes.data(), sizeof ticks);
  EXPECT_GT(ticks[0], 0u);
  EXPECT_GE(ticks[1], ticks[0]);
  EXPECT_EQ(ticks[2], 0u);  // never written
  EXPECT_EQ(read(*data)[4095], 1.0f);
  EXPECT_THROW(heap->resolveCounterRange(2, 2), mtl::Error);
}

}  // namespace
