#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LumoraCore/Async.h"
#include "LumoraCore/AsyncChannel.h"
#include "LumoraCore/MainQueue.h"
#include "LumoraCore/OnWorker.h"
#include "LumoraCore/SerialExecutor.h"

using namespace LumoraCore;

namespace {

// Sets its flag when destroyed: shows whether a suspended frame was torn down.
struct FrameProbe {
  std::shared_ptr<bool> destroyed;
  ~FrameProbe() {
    if (destroyed) *destroyed = true;
  }
};

// Drains the main executor until `done` holds, letting worker threads finish in between.
template <class Pred>
void drainUntil(ManualMainExecutor& main, Pred done) {
  while (!done()) {
    if (main.runUntilIdle() == 0) std::this_thread::yield();
  }
}

Async<int> twice(int value) {
  co_await yieldNow();
  co_return value * 2;
}

Async<int> failing() {
  co_await yieldNow();
  throw std::runtime_error("inner failure");
}

}  // namespace

TEST(AsyncRuntime, SpawnedTasksStartLaterAndInterleaveInPostingOrder) {
  auto main = std::make_shared<ManualMainExecutor>();
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> Async<void> {
    for (int step = 0; step < 3; ++step) {
      log.push_back(name + std::to_string(step));
      co_await yieldNow();
    }
  };
  auto a = spawn(main, worker("a"));
  auto b = spawn(main, worker("b"));
  EXPECT_TRUE(log.empty()) << "spawn must never run the task inline";
  main->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
  EXPECT_TRUE(a.isDone());
  EXPECT_TRUE(b.isDone());
  EXPECT_EQ(main->liveTaskCount(), 0u);
}

TEST(AsyncRuntime, NestedAsyncReturnsValuesAndRethrowsErrors) {
  auto main = std::make_shared<ManualMainExecutor>();
  int sum = 0;
  std::string caught;
  auto body1 = [&]() -> Async<void> {
    sum += co_await twice(3);
    sum += co_await twice(4);
    try {
      co_await failing();
    } catch (const std::runtime_error& error) {
      caught = error.what();
    }
  };
  auto task = spawn(main, body1());
  main->runUntilIdle();
  EXPECT_EQ(sum, 14);
  EXPECT_EQ(caught, "inner failure");
  EXPECT_TRUE(task.isDone());
}

TEST(AsyncRuntime, ChannelDeliversInOrderThenEnds) {
  auto main = std::make_shared<ManualMainExecutor>();
  AsyncChannel<int> channel;
  std::vector<int> received;
  bool ended = false;
  auto body2 = [&]() -> Async<void> {
    while (auto value = co_await channel.next()) received.push_back(*value);
    ended = true;
  };
  spawn(main, body2());
  EXPECT_EQ(channel.send(1), SendResult::enqueued);
  main->runUntilIdle();
  EXPECT_EQ(channel.send(2), SendResult::enqueued);
  EXPECT_EQ(channel.send(3), SendResult::enqueued);
  channel.finish();
  EXPECT_EQ(channel.send(4), SendResult::terminated);
  EXPECT_FALSE(ended) << "values sent before finish are still delivered";
  main->runUntilIdle();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ended);
}

TEST(AsyncRuntime, BoundedChannelDropsTheNewestValue) {
  AsyncChannel<int> channel(2);
  EXPECT_EQ(channel.send(1), SendResult::enqueued);
  EXPECT_EQ(channel.send(2), SendResult::enqueued);
  EXPECT_EQ(channel.send(3), SendResult::dropped);
  channel.finish();
  EXPECT_EQ(channel.receive({}), 1);
  EXPECT_EQ(channel.receive({}), 2);
  EXPECT_EQ(channel.receive({}), std::nullopt);
}

TEST(AsyncRuntime, CancellationLandingMidSuspensionEndsTheWaitAndTerminatesTheChannel) {
  auto main = std::make_shared<ManualMainExecutor>();
  AsyncChannel<int> channel;
  std::vector<std::string> log;
  auto body3 = [&]() -> Async<void> {
    auto first = co_await channel.next();
    log.push_back("first " + std::to_string(first.value_or(-1)));
    auto second = co_await channel.next();
    log.push_back(second ? "second value" : "second none");
    log.push_back((co_await isCancelled()) ? "cancelled" : "not cancelled");
  };
  auto task = spawn(main, body3());
  channel.send(7);
  main->runUntilIdle();
  ASSERT_EQ(log, (std::vector<std::string>{"first 7"}));
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  main->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first 7", "second none", "cancelled"}));
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(channel.send(8), SendResult::terminated);
}

TEST(AsyncRuntime, TheCancellationHandlerRunsOnceOnlyWhenTheConsumerIsCancelled) {
  // A finished channel (read to its end, or left unread) never calls it; a cancelled reader does,
  // once, however often the channel is read or sent to afterwards.
  for (const bool cancelReader : {false, true}) {
    SCOPED_TRACE(cancelReader ? "reader cancelled" : "channel finished");
    auto main = std::make_shared<ManualMainExecutor>();
    AsyncChannel<int> channel;
    int calls = 0;
    channel.setCancellationHandler([&] { ++calls; });
    auto reader = [](AsyncChannel<int> channel) -> Async<void> {
      while (co_await channel.next()) {
      }
    };
    auto task = spawn(main, reader(channel));
    main->runUntilIdle();
    if (cancelReader) {
      task.cancel();
    } else {
      channel.send(1);
      channel.finish();
    }
    main->runUntilIdle();
    EXPECT_TRUE(task.isDone());
    channel.send(2);
    auto again = spawn(main, reader(channel));
    again.cancel();
    main->runUntilIdle();
    EXPECT_EQ(cancelReader ? 1 : 0, calls);
  }
}

TEST(AsyncRuntime, CancellationBeforeTheFirstRunIsSeenAtOnce) {
  auto main = std::make_shared<ManualMainExecutor>();
  AsyncChannel<int> channel;
  channel.send(1);
  bool sawCancel = false;
  std::optional<int> value = 99;
  bool threw = false;
  auto body4 = [&]() -> Async<void> {
    sawCancel = co_await isCancelled();
    value = co_await channel.next();
    try {
      co_await checkCancellation();
    } catch (const CancellationError&) {
      threw = true;
    }
  };
  auto task = spawn(main, body4());
  task.cancel();
  main->runUntilIdle();
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(value, std::nullopt) << "a cancelled reader gets no value, buffered or not";
  EXPECT_TRUE(threw);
}

TEST(AsyncRuntime, JoinWaitsForTheOtherTasksEnd) {
  auto main = std::make_shared<ManualMainExecutor>();
  AsyncChannel<int> gate;
  std::vector<std::string> log;
  auto body5 = [&]() -> Async<void> {
    co_await gate.next();
    log.push_back("worker done");
  };
  auto worker = spawn(main, body5());
  auto body6 = [&, worker]() -> Async<void> {
    co_await worker.join();
    log.push_back("joined");
    co_await worker.join();  // an ended task joins at once
    log.push_back("joined again");
  };
  spawn(main, body6());
  main->runUntilIdle();
  EXPECT_TRUE(log.empty());
  gate.send(1);
  main->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"worker done", "joined", "joined again"}));
}

TEST(AsyncRuntime, DestroyingTheExecutorTearsDownSuspendedTasksWithoutResumingThem) {
  auto destroyed = std::make_shared<bool>(false);
  bool resumed = false;
  AsyncChannel<int> channel;
  TaskHandle handle;
  {
    auto main = std::make_shared<ManualMainExecutor>();
    handle = spawn(main, [](auto destroyedFlag, AsyncChannel<int> input, bool& resumedFlag) -> Async<void> {
      FrameProbe probe{destroyedFlag};
      co_await twice(1);  // a nested frame on the way
      co_await input.next();
      resumedFlag = true;
    }(destroyed, channel, resumed));
    main->runUntilIdle();
    ASSERT_FALSE(*destroyed);
    EXPECT_EQ(main->liveTaskCount(), 1u);
    channel.send(1);  // the resumption is queued, then the executor goes away
  }
  EXPECT_TRUE(*destroyed);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(handle.isDone());
  handle.cancel();                                          // harmless on a torn-down task
  EXPECT_EQ(channel.send(2), SendResult::enqueued);         // nobody is woken, nothing crashes
}

TEST(AsyncRuntime, UnreachedTaskIsDestroyedWithItsExecutorEvenWithoutHandle) {
  auto destroyed = std::make_shared<bool>(false);
  {
    auto main = std::make_shared<ManualMainExecutor>();
    AsyncChannel<int> neverSent;
    spawn(main, [](auto flag, AsyncChannel<int> input) -> Async<void> {
      FrameProbe probe{flag};
      co_await input.next();
    }(destroyed, neverSent));
    main->runUntilIdle();
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed);
}

TEST(AsyncRuntime, OnWorkerRunsOffTheMainThreadAndResumesOnIt) {
  auto main = std::make_shared<ManualMainExecutor>();
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workThread, resumeThread;
  int result = 0;
  std::string failure;
  auto body7 = [&]() -> Async<void> {
    result = co_await onWorker([&](std::stop_token) {
      workThread = std::this_thread::get_id();
      return 42;
    });
    resumeThread = std::this_thread::get_id();
    try {
      co_await onWorker([](std::stop_token) { throw Error("disk went away"); });
    } catch (const Error& error) {
      failure = error.what();
    }
  };
  auto task = spawn(main, body7());
  drainUntil(*main, [&] { return task.isDone(); });
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, mainThread);
  EXPECT_EQ(resumeThread, mainThread);
  EXPECT_EQ(failure, "disk went away");
}

TEST(AsyncRuntime, CancellingATaskStopsItsBlockingWorkAndStillWaitsForIt) {
  auto main = std::make_shared<ManualMainExecutor>();
  std::atomic<bool> workStarted{false};
  std::atomic<bool> workReturned{false};
  bool cancelledSeen = false;
  auto body8 = [&]() -> Async<void> {
    try {
      co_await onWorker([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::unique_lock lock(mutex);
        workStarted = true;
        changed.wait(lock, stop, [] { return false; });
        workReturned = true;
        throw CancellationError();
      });
    } catch (const CancellationError&) {
      cancelledSeen = workReturned.load();
    }
  };
  auto task = spawn(main, body8());
  drainUntil(*main, [&] { return workStarted.load(); });
  task.cancel();
  drainUntil(*main, [&] { return task.isDone(); });
  EXPECT_TRUE(cancelledSeen) << "the awaiting task resumes only after the work has returned";
}

TEST(AsyncRuntime, ThreadsReceiveBlockingAndStopTokensWakeThem) {
  AsyncChannel<std::string> channel;
  std::thread producer([channel] {
    channel.send("one");
    channel.send("two");
  });
  EXPECT_EQ(channel.receive({}), "one");
  EXPECT_EQ(channel.receive({}), "two");
  producer.join();

  std::stop_source stop;
  std::optional<std::string> got = "unset";
  std::thread consumer([&] { got = channel.receive(stop.get_token()); });
  stop.request_stop();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(AsyncRuntime, MainQueueAndSerialExecutorKeepPostingOrder) {
  auto main = std::make_shared<ManualMainExecutor>();
  MainQueue::install(main);
  std::vector<int> serialOrder;
  std::vector<int> mainOrder;
  auto serial = std::make_shared<SerialExecutor>();
  for (int i = 0; i < 50; ++i) {
    serial->post([&, i] {
      serialOrder.push_back(i);
      MainQueue::post([&mainOrder, i] { mainOrder.push_back(i); });
    });
  }
  serial.reset();  // runs what was posted, then joins its thread
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(serialOrder, expected);
  main->runUntilIdle();
  EXPECT_EQ(mainOrder, expected);
  MainQueue::install(nullptr);
  EXPECT_FALSE(MainQueue::post([] {}));
}
