// Performance primitives as operations of the runtime: one commit holding kernels and
// primitives in order, the dispatch cache, barriers, the timeline and the report for both, and
// asynchronous commits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/NativeKernel.h"
#include "RuntimeTesting.h"

namespace {

using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4Runtime;
using LumoraMetal::Metal4RuntimeError;
using Operations = std::vector<Metal4DispatchOperation>;

const char* kFloatSource = R"CL(
__kernel void double_floats(LUMORA_BUFFER(float, data)) {
  LUMORA_BIND(float, data);
  data[get_global_id(0)] *= 2.0f;
}
)CL";

class PrimitiveOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = LumoraMetal::Metal4KernelLibrary::fromSource(device, kFloatSource, "PrimitiveOperationTests");
    twice = library->pipeline("double_floats", 4, 1, 1);
    // A: 2 x 4, B: 2 x 4 picking columns 0 and 3, C: 2 x 2.
    a = TestSupport::bufferOf(device, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
    b = TestSupport::bufferOf(device, std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1});
    c = device->makeBuffer(16);
    product = mtl::MatrixMultiplication::make(device, {});
  }

  Metal4DispatchOperation doubling(const std::shared_ptr<mtl::Buffer>& buffer, int64_t groups) {
    return Metal4DispatchOperation(twice, {RuntimeTesting::at(buffer)}, {groups, 1, 1}, {4, 1, 1}, 0, true, false);
  }

  // double A, C = A x B^T, double C.
  Operations graph() {
    return {doubling(a, 2),
            Metal4DispatchOperation::primitive(product->invocation({2, 2, 4}, {{a, 0}, {b, 0}, {c, 0}}), true),
            doubling(c, 1)};
  }

  void resetA() {
    std::vector<float> values{0, 1, 2, 3, 4, 5, 6, 7};
    std::memcpy(a->contents(), values.data(), 32);
  }

  std::shared_ptr<mtl::Device> device = TestSupport::gpuDevice();
  std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library;
  std::shared_ptr<mtl::ComputePipelineState> twice;
  std::shared_ptr<mtl::Buffer> a, b, c;
  std::shared_ptr<mtl::MatrixMultiplication> product;
};

TEST_F(PrimitiveOperationTest, KernelsAndPrimitivesShareOneCommitInOrderAndAreCachedAlike) {
  Metal4Runtime runtime(device, 3, false, Metal4Runtime::Environment{});
  auto first = runtime.commit(graph(), "Lumora.Test.mixed");
  // (2A) x B^T, doubled: rows (0, 6) and (8, 14) before doubling.
  EXPECT_EQ(TestSupport::valuesOf<float>(c, 4), (std::vector<float>{0, 12, 16, 28}));
  EXPECT_EQ(first.operationCount, 3);
  EXPECT_EQ(first.argumentTableCount, 3);
  EXPECT_EQ(first.uniqueBufferCount, 3);
  EXPECT_EQ(first.argumentTableCacheHits, 0);
  resetA();
  // A new invocation of the same shape reuses the plan, so the graph is found cached.
  auto second = runtime.commit(graph(), "Lumora.Test.mixed");
  EXPECT_EQ(second.argumentTableCacheHits, 3);
  EXPECT_TRUE(second.residencyCacheHit);
  EXPECT_EQ(product->planCount(), 1u);
  EXPECT_EQ(TestSupport::valuesOf<float>(c, 4), (std::vector<float>{0, 12, 16, 28}));
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
  // A primitive pins its plan while cached, like a pipeline.
  EXPECT_GT(runtime.releaseDispatchCache({0}).releasedArgumentTables, 0);
}

TEST_F(PrimitiveOperationTest, BarriersBeforePrimitivesFollowTheRuntimesRules) {
  auto operation = Metal4DispatchOperation::primitive(product->invocation({2, 2, 4}, {{a, 0}, {b, 0}, {c, 0}}), true,
                                                      true);
  struct Case {
    LumoraMetal::Metal4BarrierPolicy policy;
    size_t index;
    std::optional<mtl::BarrierVisibility> barrier;
  };
  for (const auto& test : std::vector<Case>{{{false, false}, 0, std::nullopt},
                                            {{false, false}, 1, mtl::BarrierVisibility::none},
                                            {{true, false}, 1, mtl::BarrierVisibility::device}}) {
    auto buffer = device->makeCommandBuffer();
    buffer->beginCommandBuffer(device->makeCommandAllocator());
    auto encoder = buffer->makeComputeCommandEncoder();
    auto table = device->makeArgumentTable({3, true, ""});
    LumoraMetal::fillArgumentTable(*table, operation);
    LumoraMetal::encodeDispatchOperation(*encoder, operation, test.index, table, test.policy);
    encoder->endEncoding();
    const auto& commands = buffer->commands();
    ASSERT_EQ(commands.size(), test.barrier ? 2u : 1u);
    if (test.barrier) {
      ASSERT_TRUE(std::holds_alternative<mtl::BarrierCommand>(commands[0]));
      EXPECT_EQ(std::get<mtl::BarrierCommand>(commands[0]).visibility, *test.barrier);
    }
    const auto* recorded = std::get_if<mtl::PrimitiveCommand>(&commands.back());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->primitive, operation.performancePrimitive);
    EXPECT_EQ(recorded->bindings.size(), 3u);
  }
}

TEST_F(PrimitiveOperationTest, TheTimelineNamesPrimitivesByTheirShapes) {
  Metal4Runtime runtime(device, 3, false, Metal4Runtime::Environment{{"LUMORA_PROBE_OP_TIMESTAMPS", "1"}});
  runtime.setTelemetryLibrary(library);
  testing::internal::CaptureStderr();
  runtime.commit(graph(), "Lumora.Test.timedMixed");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("index=0 function=double_floats grid=2x1x1"), std::string::npos) << text;
  EXPECT_NE(text.find("index=1 function=matmul_f32_f32_f32 grid=2x2x4"), std::string::npos) << text;
  EXPECT_NE(text.find("index=2 function=double_floats grid=1x1x1"), std::string::npos) << text;
}

TEST_F(PrimitiveOperationTest, AsynchronousCommitsReturnAtOnceAndWaitForTheirOwnWork) {
  Metal4Runtime runtime(device, 3, false, Metal4Runtime::Environment{});
  auto d = device->makeBuffer(16);
  auto first = runtime.commitAsync(graph(), "Lumora.Test.async.1");
  auto second = runtime.commitAsync(
      {Metal4DispatchOperation::primitive(product->invocation({2, 2, 4}, {{b, 0}, {b, 0}, {d, 0}}), true)},
      "Lumora.Test.async.2");
  ASSERT_TRUE(first.isValid());
  // Waited in the other order: each handle reports its own commit.
  auto secondReport = second.wait();
  EXPECT_EQ(secondReport.operationCount, 1);
  EXPECT_EQ(TestSupport::valuesOf<float>(d, 4), (std::vector<float>{1, 0, 0, 1}));
  auto firstReport = first.wait();
  EXPECT_EQ(firstReport.operationCount, 3);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_EQ(TestSupport::valuesOf<float>(c, 4), (std::vector<float>{0, 12, 16, 28}));
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
  EXPECT_THROW(first.wait(), Metal4RuntimeError);
  EXPECT_THROW(LumoraMetal::Metal4CommitHandle().wait(), Metal4RuntimeError);
  EXPECT_FALSE(LumoraMetal::Metal4CommitHandle().isCompleted());

  // Inside a dispatch batch the operations are only appended.
  runtime.beginDispatchBatch("Lumora.Test.batch");
  auto appended = runtime.commitAsync(graph(), std::nullopt);
  EXPECT_TRUE(appended.isCompleted());
  EXPECT_EQ(appended.wait(), LumoraMetal::Metal4CommitReport::empty());
  EXPECT_EQ(runtime.commitDispatchBatch().operationCount, 3);

  // A handle dropped unwaited still lets its work finish and its allocator return.
  { auto dropped = runtime.commitAsync(graph(), std::nullopt); }
  runtime.queue()->waitUntilCompleted();
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
}

// Fails whatever it is given.
class Refusing final : public mtl::NativeKernel {
 public:
  void run(std::span<char* const>, const mtl::NativeDispatchGrid&) const override {
    throw std::runtime_error("refused on purpose");
  }
};

TEST_F(PrimitiveOperationTest, AFailingCommandInTheMiddleFailsTheCommit) {
  if (!device->supportsNativeKernels()) GTEST_SKIP() << "the failure is made by a native implementation";
  auto failingLibrary = LumoraMetal::Metal4KernelLibrary::fromSource(
      device, "__kernel void refuse_in_test(LUMORA_BUFFER(float, data)) { LUMORA_BIND(float, data); data[0] = 1; }",
      "PrimitiveOperationFailure");
  device->bindNativeKernel("refuse_in_test", std::make_shared<Refusing>());
  Metal4Runtime runtime(device, 3, false, Metal4Runtime::Environment{});
  Operations operations = graph();
  operations.insert(operations.begin() + 1,
                    Metal4DispatchOperation(failingLibrary->pipeline("refuse_in_test", 4, 1, 1),
                                            {RuntimeTesting::at(a)}, {1, 1, 1}, {4, 1, 1}, 0, true, false));
  auto handle = runtime.commitAsync(operations, "Lumora.Test.failing");
  try {
    handle.wait();
    ADD_FAILURE() << "the failed command was not reported";
  } catch (const Metal4RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("refuse_in_test failed: refused on purpose"), std::string::npos)
        << error.what();
  }
  device->bindNativeKernel("refuse_in_test", nullptr);
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
}

}  // namespace
