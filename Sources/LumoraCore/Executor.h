#pragma once
// Where coroutine tasks run. An executor runs posted work items one after another in posting
// order; the tasks spawned on it are registered with it, and destroying the executor destroys
// the frames of the tasks that have not finished (teardown while suspended is clean, nothing
// resumes afterwards). Executors are always owned by `std::shared_ptr`: tasks and wakers reach
// theirs through a weak reference, so work that finishes after the executor is gone is dropped.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace LumoraCore {

class TaskState;

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // Runs `work` later on this executor. Callable from any thread; never runs `work` inline.
  virtual void post(std::function<void()> work) = 0;

  // Unfinished tasks spawned here.
  std::size_t liveTaskCount() const;

 protected:
  // Destroys the frames of every unfinished task. Derived executors call it first thing in their
  // destructor, while their own members still exist; the base destructor calls it again.
  void destroyTasks();

 private:
  friend class TaskState;
  void registerTask(const std::shared_ptr<TaskState>& task);
  void unregisterTask(const TaskState* task);

  mutable std::mutex tasksMutex_;
  std::unordered_map<const TaskState*, std::shared_ptr<TaskState>> tasks_;
};

// The main thread's executor. The application implements it with queued calls into the UI
// thread's event loop; tests use `ManualMainExecutor` and drain it themselves.
class MainExecutor : public Executor {};

// A main executor whose queue the owner drains explicitly (tests, command-line drivers).
class ManualMainExecutor final : public MainExecutor {
 public:
  ~ManualMainExecutor() override;
  void post(std::function<void()> work) override;

  // Runs the oldest queued item; false when the queue was empty.
  bool runOne();
  // Runs items until the queue is empty, including items posted meanwhile; returns how many ran.
  // Stops after `limit` items so that a task that reposts itself forever cannot hang a test.
  std::size_t runUntilIdle(std::size_t limit = 1'000'000);
  std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace LumoraCore
