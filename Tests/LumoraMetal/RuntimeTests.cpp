// The runtime's commit path on the real device: reports, the dispatch cache across commits,
// the dispatch batch, allocators under failure and exhaustion, command-buffer commits, device
// failures, and concurrent commits.
#include <gtest/gtest.h>

#include <thread>

#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "LumoraMetal/Metal4OpTimeline.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/CommandQueue.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/Primitive.h"
#include "Platform/Metal/ResidencySet.h"
#include "RuntimeTesting.h"

namespace {

using LumoraMetal::Metal4CommitReport;
using LumoraMetal::Metal4DispatchCache;
using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4KernelRuntimeError;
using LumoraMetal::Metal4ResourceBinding;
using LumoraMetal::Metal4Runtime;
using LumoraMetal::Metal4RuntimeError;
using Operations = std::vector<Metal4DispatchOperation>;
using State = LumoraMetal::Metal4CommandBufferState;
using RuntimeTesting::at;
using RuntimeTesting::errorOf;
using RuntimeTesting::ints;
using RuntimeTesting::operation;
using RuntimeTesting::read;

Metal4Runtime::Environment noSwitches() { return {}; }

class RuntimeTest : public ::testing::Test {
 protected:
  // The residency set and tables the cache holds for `operations`, by key.
  Metal4DispatchCache::Lookup cached(const Metal4Runtime& from, const Operations& operations) {
    std::vector<Metal4DispatchCache::TableKey> keys;
    std::vector<std::shared_ptr<mtl::Buffer>> buffers;
    std::vector<std::shared_ptr<mtl::Tensor>> tensors;
    for (const auto& op : operations) {
      keys.push_back(Metal4DispatchCache::tableKey(op));
      for (const auto& binding : op.bindings) {
        if (const auto* buffer = binding.asBuffer()) {
          buffers.push_back(buffer->buffer);
        } else {
          tensors.push_back(binding.asTensor()->tensor);
        }
      }
    }
    return from.dispatchCache().lookup(keys, Metal4DispatchCache::residencyKey(buffers, tensors));
  }

  Metal4Runtime runtime{TestSupport::gpuDevice(), 3, false, noSwitches()};
};

TEST_F(RuntimeTest, CreationChecksItsArgumentsAndReadsItsSwitchesOnce) {
  EXPECT_EQ(errorOf<Metal4RuntimeError>([] { Metal4Runtime(nullptr, 3, false, noSwitches()); }),
            Metal4RuntimeError::noSystemDevice());
  for (int64_t count : {int64_t{0}, int64_t{-2}}) {
    auto error = errorOf<Metal4RuntimeError>([&] { Metal4Runtime(TestSupport::gpuDevice(), count, false, noSwitches()); });
    EXPECT_EQ(error, Metal4RuntimeError::invalidAllocatorCount(count));
  }
  EXPECT_STREQ(Metal4RuntimeError::invalidAllocatorCount(0).what(), "Allocator count must be positive, got 0.");

  struct Case {
    std::optional<std::string> barriers;
    bool force;
    bool expectedForce, expectedGlobal;
  };
  std::vector<Case> cases = {
      {std::nullopt, false, false, false}, {std::nullopt, true, true, false}, {"0", false, true, false},
      {"1", false, false, true},           {"1", true, true, true},           {"yes", false, false, false},
      {"true", true, true, false},         {"", false, false, false},
  };
  for (const auto& c : cases) {
    Metal4Runtime::Environment environment;
    if (c.barriers) environment["LUMORA_EXECUTION_BARRIERS"] = *c.barriers;
    Metal4Runtime made(TestSupport::gpuDevice(), 1, c.force, environment);
    EXPECT_EQ(made.forceDeviceBarriers(), c.expectedForce) << c.barriers.value_or("unset");
    EXPECT_EQ(made.globalExecutionOnlyBarriers(), c.expectedGlobal) << c.barriers.value_or("unset");
  }
  for (auto [value, on] : {std::pair{"1", true}, std::pair{"0", false}, std::pair{"yes", false}, std::pair{"true", false}}) {
    Metal4Runtime made(TestSupport::gpuDevice(), 1, false,
                       Metal4Runtime::Environment{{"LUMORA_DEBUG_RESOURCE_CHURN", value},
                                                  {"LUMORA_PROBE_OP_TIMESTAMPS", value}});
    EXPECT_EQ(made.debugResourceChurn(), on) << value;
    EXPECT_EQ(made.opTimestampsEnabled(), on) << value;
  }
  Metal4Runtime one(TestSupport::gpuDevice(), 1, false, noSwitches());
  Metal4Runtime two(TestSupport::gpuDevice(), 1, false, noSwitches());
  EXPECT_NE(one.runtimeID(), two.runtimeID());
  EXPECT_EQ(one.allocatorCapacity(), 1);
}

TEST_F(RuntimeTest, ASecondIdenticalCommitFindsEverythingCached) {
  auto a = ints(8);
  auto b = ints(8);
  auto tensor = runtime.makeTensor({8}, mtl::TensorDataType::float32, std::nullopt);
  // Five operations over two buffers (a bound at two offsets) and one tensor.
  Operations operations{
      operation("add_one", {at(a)}),
      operation("add_one", {at(a, 16)}),
      operation("double_into", {at(a), at(b)}),
      operation("tensor_extent", {Metal4ResourceBinding::tensor(tensor), at(b, 16)}),
      operation("add_one", {at(b)}),
  };
  double before = mtl::hostMediaTime();
  auto first = runtime.commit(operations, "Lumora.Test.graph");
  double after = mtl::hostMediaTime();
  // GPU times are on the host media clock: inside the commit, up to the calibration's error.
  EXPECT_GT(first.gpuStartTime, before - 0.01);
  EXPECT_LT(first.gpuEndTime, after + 0.01);
  EXPECT_EQ(first.commandBufferCount, 1);
  EXPECT_EQ(first.operationCount, 5);
  EXPECT_EQ(first.argumentTableCount, 5);
  EXPECT_EQ(first.uniqueBufferCount, 3);
  EXPECT_EQ(first.argumentTableCacheHits, 0);
  EXPECT_FALSE(first.residencyCacheHit);
  ASSERT_TRUE(first.timings.has_value());
  EXPECT_GE(first.gpuEndTime, first.gpuStartTime);
  EXPECT_GT(first.timings->commitContinuationTotalMicroseconds, 0);
  EXPECT_GE(first.timings->encoderRecordMicroseconds, 0);
  EXPECT_EQ(read(a), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(read(b), (std::vector<int>{3, 3, 3, 3, 8, 8, 8, 8}));

  // The objects made for the commit carry its label.
  auto found = cached(runtime, operations);
  ASSERT_NE(found.residency, nullptr);
  EXPECT_EQ(found.residency->label(), "Lumora.Test.graph.residency");
  EXPECT_EQ(found.residency->allocationCount(), 3u);
  EXPECT_EQ(found.residency->committedAllocationCount(), 3u);
  ASSERT_NE(found.tables[3], nullptr);
  EXPECT_EQ(found.tables[3]->label(), "Lumora.Test.graph.arguments.3");

  auto second = runtime.commit(operations, "Lumora.Test.graph");
  EXPECT_EQ(second.argumentTableCacheHits, 5);
  EXPECT_TRUE(second.residencyCacheHit);
  EXPECT_EQ(second.uniqueBufferCount, 3);
  EXPECT_EQ(read(a), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(read(b), (std::vector<int>{5, 5, 5, 5, 8, 8, 8, 8}));
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);

  // A job's mark and release: everything since the mark goes.
  auto mark = runtime.dispatchCacheMark();
  runtime.commit({operation("add_one", {at(b, 4)})}, std::nullopt);
  auto release = runtime.releaseDispatchCache(mark);
  EXPECT_EQ(release.releasedGraphs, 1);
  EXPECT_EQ(release.releasedArgumentTables, 1);
  EXPECT_EQ(release.cachedGraphs, 1);  // the recurring five-operation graph
  EXPECT_EQ(runtime.releaseDispatchCache({0}).cachedArgumentTables, 0);
}

TEST_F(RuntimeTest, UnlabelledCommitsMakeUnlabelledObjects) {
  auto a = ints(4);
  Operations operations{operation("add_one", {at(a)})};
  auto report = runtime.dispatch(RuntimeTesting::pipeline("add_one"), {{a, 0}}, {1, 1, 1}, {4, 1, 1}, std::nullopt);
  EXPECT_EQ(report.operationCount, 1);
  EXPECT_EQ(read(a), (std::vector<int>{1, 1, 1, 1}));
  auto found = cached(runtime, operations);
  ASSERT_NE(found.residency, nullptr);
  EXPECT_EQ(found.residency->label(), "");
  EXPECT_EQ(found.tables[0]->label(), "");
}

TEST_F(RuntimeTest, ABatchCommitsUnderItsOwnLabel) {
  auto a = ints(4);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commitDispatchBatch(); }), Metal4RuntimeError::noActiveDispatchBatch());
  runtime.cancelDispatchBatch();  // nothing active: no error

  runtime.beginDispatchBatch("Lumora.Test.batch");
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.beginDispatchBatch("again"); }),
            Metal4RuntimeError::dispatchBatchAlreadyActive());
  auto appended = runtime.commit({operation("add_one", {at(a)})}, "Lumora.Test.ignored");
  EXPECT_EQ(appended, Metal4CommitReport::empty());
  runtime.commit({operation("add_one", {at(a)}), operation("add_one", {at(a)})}, std::nullopt);
  auto empty = errorOf<Metal4RuntimeError>([&] { runtime.commit({}, "x"); });
  EXPECT_EQ(empty, Metal4RuntimeError::emptyCommit());
  EXPECT_STREQ(empty->what(), "A commit batch needs at least one command buffer.");
  EXPECT_EQ(read(a), (std::vector<int>{0, 0, 0, 0}));

  auto report = runtime.commitDispatchBatch();
  EXPECT_EQ(report.operationCount, 3);
  EXPECT_EQ(read(a), (std::vector<int>{3, 3, 3, 3}));
  Operations three{operation("add_one", {at(a)}), operation("add_one", {at(a)}), operation("add_one", {at(a)})};
  EXPECT_EQ(cached(runtime, three).residency->label(), "Lumora.Test.batch.residency");

  // Committing a batch into which nothing went fails and ends it; a cancelled batch runs nothing.
  runtime.beginDispatchBatch(std::nullopt);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commitDispatchBatch(); }), Metal4RuntimeError::emptyCommit());
  runtime.beginDispatchBatch(std::nullopt);
  runtime.commit({operation("add_one", {at(a)})}, std::nullopt);
  runtime.cancelDispatchBatch();
  runtime.commit({operation("add_one", {at(a)})}, std::nullopt);
  EXPECT_EQ(read(a), (std::vector<int>{4, 4, 4, 4}));
}

TEST_F(RuntimeTest, AFailedCommitLeavesNoAllocatorInFlightAndNothingCached) {
  auto a = ints(4);
  auto badGrid = operation("add_one", {at(a)});
  badGrid.threadgroups = {1, 0, 1};
  auto refusedShape = operation("add_one", {at(a)});
  refusedShape.threadsPerThreadgroup = {8, 1, 1};  // the pipeline requires 4
  Metal4Runtime timed(TestSupport::gpuDevice(), 3, false, Metal4Runtime::Environment{{"LUMORA_PROBE_OP_TIMESTAMPS", "1"}});

  auto grid = errorOf<Metal4KernelRuntimeError>([&] { runtime.commit({operation("add_one", {at(a)}), badGrid}, "x"); });
  EXPECT_EQ(grid, Metal4KernelRuntimeError::invalidDispatch({1, 0, 1}));
  auto offset = errorOf<Metal4KernelRuntimeError>([&] { runtime.commit({operation("add_one", {at(a, 16)})}, "x"); });
  EXPECT_EQ(offset, Metal4KernelRuntimeError::invalidBindingOffset(0, 16, 16));
  // Refused while encoding, after the command buffer was made.
  EXPECT_THROW(runtime.commit({operation("add_one", {at(a)}), refusedShape}, "x"), mtl::Error);
  // Timestamps on, but no library to name the kernels.
  auto unnamed = errorOf<LumoraMetal::Metal4OpTimelineError>([&] { timed.commit({operation("add_one", {at(a)})}, "x"); });
  EXPECT_EQ(unnamed, LumoraMetal::Metal4OpTimelineError::missingFunction(0, "x"));

  for (const Metal4Runtime* each : {&runtime, &timed}) {
    EXPECT_EQ(each->inFlightAllocatorCount(), 0);
    EXPECT_EQ(each->dispatchCache().cachedArgumentTableCount(), 0);
    EXPECT_FALSE(each->dispatchCache().last().has_value());
  }
  EXPECT_EQ(read(a), (std::vector<int>{0, 0, 0, 0}));
  // The runtime is still usable.
  runtime.commit({operation("add_one", {at(a)})}, "x");
  EXPECT_EQ(read(a), (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(RuntimeTest, ExhaustedAllocatorsFailAtOnceAndTheLowestFreeSlotIsReused) {
  std::vector<std::shared_ptr<LumoraMetal::Metal4CommandBuffer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(runtime.makeCommandBuffer("held"));
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 3);
  auto exhausted = errorOf<Metal4RuntimeError>([&] { runtime.makeCommandBuffer("fourth"); });
  EXPECT_EQ(exhausted, Metal4RuntimeError::allocatorRingExhausted(3));
  EXPECT_STREQ(exhausted->what(), "All 3 command allocators are in flight.");
  auto a = ints(4);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commit({operation("add_one", {at(a)})}, "x"); }),
            Metal4RuntimeError::allocatorRingExhausted(3));

  // Slot 2 completes, then slot 1 is abandoned: the next buffer takes slot 1.
  held[2]->end();
  runtime.commit(std::vector{held[2]});
  held[1]->abandon();
  auto next = runtime.makeCommandBuffer("next");
  EXPECT_EQ(next->lease().index, 1);
  EXPECT_EQ(next->lease().generation, 2u);
  EXPECT_EQ(next->metalBuffer()->label(), "next");
  held.clear();
  next.reset();
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
}

TEST_F(RuntimeTest, ACommitOfCommandBuffersChecksEveryBufferFirst) {
  Metal4Runtime other(TestSupport::gpuDevice(), 1, false, noSwitches());
  auto first = runtime.makeCommandBuffer("first");
  auto second = runtime.makeCommandBuffer("second");
  auto foreign = other.makeCommandBuffer("foreign");
  first->end();
  foreign->end();

  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector<std::shared_ptr<LumoraMetal::Metal4CommandBuffer>>{}); }),
            Metal4RuntimeError::emptyCommit());
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{first, first}); }),
            Metal4RuntimeError::duplicateCommandBuffer());
  auto recording = errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{first, second}); });
  EXPECT_EQ(recording, Metal4RuntimeError::invalidCommandBufferState("ended", "recording"));
  EXPECT_EQ(first->state(), State::ended);
  auto alien = errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{first, foreign}); });
  EXPECT_EQ(alien, Metal4RuntimeError::foreignCommandBuffer());
  EXPECT_STREQ(alien->what(), "The command buffer belongs to another Metal4Runtime.");
  EXPECT_EQ(first->state(), State::ended);
  EXPECT_EQ(foreign->state(), State::ended);

  auto a = ints(4);
  second->encode([&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setComputePipelineState(RuntimeTesting::pipeline("add_one"));
    encoder.setArgumentTable(TestSupport::tableOf(runtime.device(), {{a, 0}}));
    encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
  });
  second->end();
  auto report = runtime.commit(std::vector{first, second});
  EXPECT_EQ(report.commandBufferCount, 2);
  EXPECT_EQ(report.operationCount, 0);
  ASSERT_TRUE(report.timings.has_value());
  EXPECT_EQ(report.timings->validateMicroseconds, 0);
  EXPECT_EQ(report.timings->encoderRecordMicroseconds, 0);
  EXPECT_EQ(first->state(), State::completed);
  EXPECT_EQ(second->state(), State::completed);
  EXPECT_EQ(read(a), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{first}); }),
            Metal4RuntimeError::invalidCommandBufferState("ended", "completed"));
}

// A performance primitive that fails on the device, or that the queue cannot enqueue.
class FailingPrimitive : public mtl::Primitive {
 public:
  explicit FailingPrimitive(bool refuse) : refuse_(refuse) {}
  std::string name() const override { return "failing"; }
  void enqueue(cl_command_queue queue, std::span<const mtl::BufferBinding>, mtl::ExecutionStatus& status,
               cl_event* event) const override {
    if (refuse_) throw mtl::Error::layer(mtl::ErrorCode::unsupported, "enqueue", "refused by the test");
    mtl::opencl::check(clEnqueueMarkerWithWaitList(queue, 0, nullptr, event), "clEnqueueMarkerWithWaitList");
    status.fail("failed by the test");
  }

 private:
  bool refuse_;
};

TEST_F(RuntimeTest, DeviceFailuresCompleteOrReturnTheBuffersAndFreeTheirAllocators) {
  auto encodeFailing = [&](bool refuse) {
    auto buffer = runtime.makeCommandBuffer("failing");
    buffer->encode([&](mtl::ComputeCommandEncoder& encoder) {
      encoder.encodePrimitive(std::make_shared<FailingPrimitive>(refuse), {});
    });
    buffer->end();
    return buffer;
  };
  auto failed = encodeFailing(false);
  auto error = errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{failed}); });
  EXPECT_EQ(error, Metal4RuntimeError::commitFailed("mtl", 8, "failed by the test"));
  EXPECT_STREQ(error->what(), "Metal commit failed (mtl, 8): failed by the test");
  EXPECT_EQ(failed->state(), State::completed);
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);

  // Refused by the queue: nothing ran, the buffer is ended again and can be given up.
  auto refused = encodeFailing(true);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { runtime.commit(std::vector{refused}); }),
            Metal4RuntimeError::commitFailed("mtl", 2, "refused by the test"));
  EXPECT_EQ(refused->state(), State::ended);
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 1);
  refused.reset();
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
}

TEST_F(RuntimeTest, ConcurrentCommitsEachWaitForTheirOwnWork) {
  constexpr int kThreads = 3;
  constexpr int kCommits = 12;
  auto shared = ints(4);
  std::vector<std::shared_ptr<mtl::Buffer>> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(ints(8));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  std::vector<int64_t> hits(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Thread 0 repeats one graph over a shared buffer it alone writes; the others vary offsets.
        for (int i = 0; i < kCommits; ++i) {
          Operations operations = t == 0 ? Operations{operation("add_one", {at(shared)})}
                                         : Operations{operation("add_one", {at(own[t], (i % 2) * 16)}),
                                                      operation("double_into", {at(own[t]), at(own[t], 16)})};
          auto report = runtime.commit(operations, "Lumora.Test.thread." + std::to_string(t));
          hits[t] += report.argumentTableCacheHits;
          if (report.operationCount != static_cast<int64_t>(operations.size())) failures[t] = "wrong operation count";
        }
      } catch (const std::exception& error) {
        failures[t] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(read(shared), (std::vector<int>(4, kCommits)));
  // Each other thread's last commit added at offset 16 and then doubled elements 0-3 into 4-7.
  for (int t = 1; t < kThreads; ++t) {
    auto values = read(own[t]);
    EXPECT_EQ(values[0], kCommits / 2) << "thread " << t;
    EXPECT_EQ(values[4], 2 * (kCommits / 2)) << "thread " << t;
  }
  EXPECT_GT(hits[0], 0);
  EXPECT_EQ(runtime.inFlightAllocatorCount(), 0);
}

}  // namespace
