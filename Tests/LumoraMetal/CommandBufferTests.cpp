// Command buffers: the order of use, the encode rules, and the single return of the allocator
// lease; and the allocator ring they lease from.
#include <gtest/gtest.h>

#include <atomic>

#include "LumoraMetal/Metal4AllocatorRing.h"
#include "LumoraMetal/Metal4CommandBuffer.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Metal/CommandAllocator.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ResidencySet.h"
#include "RuntimeTesting.h"

namespace {

using LumoraMetal::Metal4AllocatorRing;
using LumoraMetal::Metal4CommandBuffer;
using LumoraMetal::Metal4Runtime;
using LumoraMetal::Metal4RuntimeError;
using State = LumoraMetal::Metal4CommandBufferState;
using RuntimeTesting::errorOf;

Metal4RuntimeError stateError(const char* expected, const char* actual) {
  return Metal4RuntimeError::invalidCommandBufferState(expected, actual);
}

class CommandBufferTest : public ::testing::Test {
 protected:
  // A buffer of `runtime` whose lease returns count into `releases`.
  std::shared_ptr<Metal4CommandBuffer> counted(bool begin = true) {
    auto device = runtime.device();
    auto allocator = device->makeCommandAllocator();
    auto metal = device->makeCommandBuffer();
    if (begin) metal->beginCommandBuffer(allocator);
    return std::make_shared<Metal4CommandBuffer>(
        runtime.runtimeID(), Metal4AllocatorRing::Lease{0, 1, allocator},
        [this](const Metal4AllocatorRing::Lease&) { releases.fetch_add(1); }, metal);
  }

  Metal4Runtime runtime{TestSupport::gpuDevice(), 3, false, Metal4Runtime::Environment{}};
  std::atomic<int> releases{0};
};

TEST_F(CommandBufferTest, StatesRefuseCallsOutOfOrder) {
  auto buffer = counted();
  EXPECT_EQ(buffer->state(), State::recording);
  // end while encoding, and a second encode while encoding.
  buffer->encode([&](mtl::ComputeCommandEncoder&) {
    EXPECT_EQ(buffer->state(), State::encoding);
    EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { buffer->end(); }), stateError("recording", "encoding"));
    EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { buffer->encode([](mtl::ComputeCommandEncoder&) {}); }),
              stateError("recording", "encoding"));
    EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { buffer->abandon(); }), stateError("recording or ended", "encoding"));
  });
  EXPECT_EQ(buffer->state(), State::recording);
  buffer->end();
  EXPECT_EQ(buffer->metalBuffer()->status(), mtl::CommandBufferStatus::ended);
  auto afterEnd = errorOf<Metal4RuntimeError>([&] { buffer->encode([](mtl::ComputeCommandEncoder&) {}); });
  EXPECT_EQ(afterEnd, stateError("recording", "ended"));
  EXPECT_STREQ(afterEnd->what(), "Command buffer state is ended; expected recording.");
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { buffer->end(); }), stateError("recording", "ended"));
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { buffer->useResidencySet(runtime.device()->makeResidencySet({})); }),
            stateError("recording", "ended"));
  EXPECT_EQ(buffer->state(), State::ended);
  EXPECT_EQ(releases.load(), 0);
}

TEST_F(CommandBufferTest, AFailingBodyLeavesTheBufferRecordingWithItsEncoderEnded) {
  auto buffer = counted();
  struct BodyFailure {};
  EXPECT_THROW(buffer->encode([](mtl::ComputeCommandEncoder&) { throw BodyFailure{}; }), BodyFailure);
  EXPECT_EQ(buffer->state(), State::recording);
  // The encoder was ended: a new one can be made, and the buffer can end.
  buffer->encode([](mtl::ComputeCommandEncoder& encoder) { encoder.barrier(mtl::BarrierVisibility::none); });
  buffer->useResidencySet(runtime.device()->makeResidencySet({}));
  buffer->end();
  EXPECT_EQ(buffer->metalBuffer()->commands().size(), 1u);
  EXPECT_EQ(buffer->metalBuffer()->residencySets().size(), 1u);
}

TEST_F(CommandBufferTest, NoEncoderIsAResourceFailureAndTheBufferStaysRecording) {
  // A platform buffer that never began recording gives no encoder.
  auto buffer = counted(false);
  auto error = errorOf<Metal4RuntimeError>([&] { buffer->encode([](mtl::ComputeCommandEncoder&) { FAIL(); }); });
  EXPECT_EQ(error, Metal4RuntimeError::resourceCreationFailed(LumoraMetal::Metal4ResourceKind::computeEncoder, std::nullopt,
                                                              std::nullopt, "makeComputeCommandEncoder() returned nil"));
  EXPECT_STREQ(error->what(), "Metal failed to create computeEncoder: makeComputeCommandEncoder() returned nil");
  EXPECT_EQ(buffer->state(), State::recording);
}

TEST_F(CommandBufferTest, TheLeaseReturnsExactlyOnce) {
  // Abandoning an ended buffer: no second end, one return; a second abandon is refused.
  auto ended = counted();
  ended->end();
  ended->abandon();
  EXPECT_EQ(ended->state(), State::abandoned);
  EXPECT_EQ(ended->metalBuffer()->status(), mtl::CommandBufferStatus::ended);
  EXPECT_EQ(releases.load(), 1);
  auto again = errorOf<Metal4RuntimeError>([&] { ended->abandon(); });
  EXPECT_EQ(again, stateError("recording or ended", "abandoned"));
  EXPECT_STREQ(again->what(), "Command buffer state is abandoned; expected recording or ended.");
  ended.reset();
  EXPECT_EQ(releases.load(), 1);

  // Dropping a recording buffer ends it and returns the lease.
  auto recording = counted();
  auto metal = recording->metalBuffer();
  recording.reset();
  EXPECT_EQ(metal->status(), mtl::CommandBufferStatus::ended);
  EXPECT_EQ(releases.load(), 2);

  // A completed buffer returned its lease on completion; dropping it returns nothing more.
  auto completed = counted();
  completed->end();
  runtime.commit(std::vector{completed});
  EXPECT_EQ(completed->state(), State::completed);
  EXPECT_EQ(releases.load(), 3);
  EXPECT_EQ(errorOf<Metal4RuntimeError>([&] { completed->abandon(); }), stateError("recording or ended", "completed"));
  completed.reset();
  EXPECT_EQ(releases.load(), 3);
}

TEST(AllocatorRing, LeasesTheLowestFreeSlotAndIgnoresStaleReleases) {
  std::vector<std::shared_ptr<mtl::CommandAllocator>> allocators{std::make_shared<mtl::CommandAllocator>(),
                                                                 std::make_shared<mtl::CommandAllocator>(),
                                                                 std::make_shared<mtl::CommandAllocator>()};
  Metal4AllocatorRing ring(allocators);
  auto a = ring.acquire();
  auto b = ring.acquire();
  auto c = ring.acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::vector<int64_t>({a->index, b->index, c->index}), std::vector<int64_t>({0, 1, 2}));
  EXPECT_EQ(b->allocator, allocators[1]);
  EXPECT_FALSE(ring.acquire().has_value());
  EXPECT_EQ(ring.inFlightCount(), 3);

  ring.release(*c);
  ring.release(*b);
  auto again = ring.acquire();
  EXPECT_EQ(again->index, 1);
  EXPECT_EQ(again->generation, 2u);
  // The old lease of slot 1 is stale now: releasing it again leaves the new lease in flight.
  ring.release(*b);
  EXPECT_EQ(ring.inFlightCount(), 2);
  ring.release({7, 1, nullptr});
  ring.release({-1, 1, nullptr});
  EXPECT_EQ(ring.inFlightCount(), 2);
  EXPECT_EQ(ring.capacity(), 3);
}

}  // namespace
