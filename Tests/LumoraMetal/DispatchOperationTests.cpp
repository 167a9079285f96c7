// Dispatch operations: the grid and binding checks, barrier visibility, and the encoding of an
// operation list, run on the device.
#include <gtest/gtest.h>

#include <cstring>

#include "LumoraMetal/Metal4DispatchOperation.h"
#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "Platform/Metal/Tensor.h"
#include "Support/GpuTesting.h"

namespace {

using LumoraMetal::Metal4BarrierPolicy;
using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4KernelRuntimeError;
using LumoraMetal::Metal4ResourceBinding;

const char* kSource = R"CL(
__kernel void stamp(LUMORA_BUFFER(uchar, out)) {
  LUMORA_BIND(uchar, out);
  out[get_global_id(0)] = (uchar)(0xB0 + get_global_id(0));
}
__kernel void reverse4(LUMORA_BUFFER(const uchar, in), LUMORA_BUFFER(uchar, out), LUMORA_THREADGROUP_MEMORY(scratch)) {
  LUMORA_BIND(const uchar, in);
  LUMORA_BIND(uchar, out);
  uint lid = get_local_id(0);
  scratch[lid] = in[lid];
  barrier(CLK_LOCAL_MEM_FENCE);
  out[lid] = scratch[3 - lid];
}
)CL";

class DispatchOperationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library = TestSupport::compileLibrary(kSource); }
  static void TearDownTestSuite() { library.reset(); }
  void SetUp() override { device = TestSupport::gpuDevice(); }

  Metal4DispatchOperation operation(std::vector<Metal4ResourceBinding> bindings, mtl::Size groups = {1, 1, 1},
                                    mtl::Size threads = {4, 1, 1}) {
    return Metal4DispatchOperation(TestSupport::makePipeline(library, "stamp"), std::move(bindings), groups, threads, 0,
                                   true, false);
  }

  static std::shared_ptr<mtl::Library> library;
  std::shared_ptr<mtl::Device> device;
};

std::shared_ptr<mtl::Library> DispatchOperationTest::library;

TEST_F(DispatchOperationTest, GridsMustBePositiveAndTheErrorCarriesTheThreadgroups) {
  auto buffer = device->makeBuffer(16);
  struct Case {
    mtl::Size groups, threads;
    bool valid;
  };
  std::vector<Case> cases = {
      {{1, 1, 1}, {4, 1, 1}, true},   {{0, 1, 1}, {4, 1, 1}, false}, {{2, 1, -1}, {4, 1, 1}, false},
      {{3, 2, 1}, {4, 1, 0}, false},  {{3, 2, 1}, {-4, 1, 1}, false},
  };
  for (const auto& c : cases) {
    std::vector<Metal4DispatchOperation> operations{operation({Metal4ResourceBinding::buffer(buffer, 0)}),
                                                    operation({Metal4ResourceBinding::buffer(buffer, 0)}, c.groups, c.threads)};
    if (c.valid) {
      EXPECT_NO_THROW(LumoraMetal::validateDispatchGrids(operations));
      continue;
    }
    try {
      LumoraMetal::validateDispatchGrids(operations);
      ADD_FAILURE() << "accepted";
    } catch (const Metal4KernelRuntimeError& error) {
      EXPECT_EQ(error, Metal4KernelRuntimeError::invalidDispatch(c.groups));
    }
  }
  EXPECT_STREQ(Metal4KernelRuntimeError::invalidDispatch({3, 2, 1}).what(), "Dispatch dimensions must be positive, got 3x2x1.");
}

TEST_F(DispatchOperationTest, BufferOffsetsMustLieInsideTheirBuffer) {
  auto buffer = device->makeBuffer(16);
  auto other = device->makeBuffer(8);
  auto table = device->makeArgumentTable({2, true, "offsets"});
  LumoraMetal::fillArgumentTable(*table, operation({Metal4ResourceBinding::buffer(other, 0),
                                                    Metal4ResourceBinding::buffer(buffer, 15)}));
  EXPECT_EQ(std::get<mtl::BufferBinding>(table->bindings()[1]).offset, 15u);
  for (int64_t offset : {int64_t{16}, int64_t{-1}, int64_t{1000}}) {
    try {
      LumoraMetal::fillArgumentTable(*table, operation({Metal4ResourceBinding::buffer(other, 0),
                                                        Metal4ResourceBinding::buffer(buffer, offset)}));
      ADD_FAILURE() << "accepted offset " << offset;
    } catch (const Metal4KernelRuntimeError& error) {
      EXPECT_EQ(error, Metal4KernelRuntimeError::invalidBindingOffset(1, offset, 16));
    }
  }
  EXPECT_STREQ(Metal4KernelRuntimeError::invalidBindingOffset(1, 16, 16).what(),
               "Buffer binding 1 has offset 16 outside a 16-byte buffer.");
  // Tensors are bound as they are.
  mtl::TensorDescriptor descriptor;
  int64_t dims[] = {4};
  descriptor.dimensions = *mtl::TensorExtents::make(dims);
  auto tensor = device->makeTensor(descriptor);
  LumoraMetal::fillArgumentTable(*table, operation({Metal4ResourceBinding::tensor(tensor), Metal4ResourceBinding::buffer(buffer, 0)}));
  EXPECT_EQ(std::get<mtl::TensorBinding>(table->bindings()[0]).tensor, tensor);
}

TEST_F(DispatchOperationTest, BarrierVisibilityFollowsTheSwitches) {
  struct Case {
    bool force, global, executionOnly;
    mtl::BarrierVisibility expected;
  };
  using mtl::BarrierVisibility;
  std::vector<Case> cases = {
      {false, false, false, BarrierVisibility::device}, {false, false, true, BarrierVisibility::none},
      {false, true, false, BarrierVisibility::none},    {true, false, true, BarrierVisibility::device},
      {true, true, true, BarrierVisibility::device},
  };
  for (const auto& c : cases) {
    auto op = operation({});
    op.executionOnlyBarrier = c.executionOnly;
    EXPECT_EQ(LumoraMetal::barrierVisibility(op, {c.force, c.global}), c.expected);
  }
}

TEST_F(DispatchOperationTest, EncodedListRunsInOrderThroughOddOffsets) {
  auto queue = device->makeCommandQueue();
  auto out = device->makeBuffer(32);
  auto reversed = device->makeBuffer(32);
  auto reverse = TestSupport::makePipeline(library, "reverse4", {4, 1, 1});
  std::vector<Metal4DispatchOperation> operations{
      // barrierBefore on the first operation encodes nothing.
      operation({Metal4ResourceBinding::buffer(out, 7)}),
      Metal4DispatchOperation(reverse, {Metal4ResourceBinding::buffer(out, 7), Metal4ResourceBinding::buffer(reversed, 3)},
                              {1, 1, 1}, {4, 1, 1}, 4, true, true),
      // No threadgroup memory of its own: the earlier length is not bound to a kernel without it.
      Metal4DispatchOperation(TestSupport::makePipeline(library, "stamp"), {Metal4ResourceBinding::buffer(out, 20)},
                              {1, 1, 1}, {4, 1, 1}, 0, false, false),
  };
  LumoraMetal::validateDispatchGrids(operations);
  auto commandBuffer = device->makeCommandBuffer();
  commandBuffer->beginCommandBuffer(device->makeCommandAllocator());
  auto encoder = commandBuffer->makeComputeCommandEncoder();
  for (size_t i = 0; i < operations.size(); ++i) {
    auto table = device->makeArgumentTable({static_cast<uint32_t>(operations[i].bindings.size()), true, ""});
    LumoraMetal::fillArgumentTable(*table, operations[i]);
    LumoraMetal::encodeDispatchOperation(*encoder, operations[i], i, table, Metal4BarrierPolicy{});
  }
  encoder->endEncoding();
  commandBuffer->endCommandBuffer();
  const auto& commands = commandBuffer->commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<mtl::DispatchCommand>(commands[0]));
  EXPECT_EQ(std::get<mtl::BarrierCommand>(commands[1]).visibility, mtl::BarrierVisibility::none);
  EXPECT_EQ(std::get<mtl::DispatchCommand>(commands[2]).threadgroupMemoryLength, 4u);
  EXPECT_EQ(std::get<mtl::DispatchCommand>(commands[3]).threadgroupMemoryLength, 0u);

  std::shared_ptr<mtl::CommandBuffer> list[] = {commandBuffer};
  queue->commit(list);
  queue->waitUntilCompleted();
  auto* stamped = static_cast<const uint8_t*>(out->contents());
  auto* backwards = static_cast<const uint8_t*>(reversed->contents());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stamped[7 + i], 0xB0 + i);
    EXPECT_EQ(stamped[20 + i], 0xB0 + i);
    EXPECT_EQ(backwards[3 + i], 0xB0 + (3 - i));
  }
  EXPECT_EQ(stamped[6], 0);
  EXPECT_EQ(backwards[2], 0);
}

}  // namespace
