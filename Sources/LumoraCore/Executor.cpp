#include "LumoraCore/Executor.h"

#include <utility>
#include <vector>

#include "LumoraCore/Async.h"
#include "LumoraCore/MainQueue.h"
#include "LumoraCore/SerialExecutor.h"

namespace LumoraCore {

Executor::~Executor() { destroyTasks(); }

std::size_t Executor::liveTaskCount() const {
  std::lock_guard lock(tasksMutex_);
  return tasks_.size();
}

void Executor::destroyTasks() {
  // Frames may own handles of other tasks or spawn nothing further (their executor is gone or
  // going), so keep taking batches until none is left.
  for (;;) {
    std::unordered_map<const TaskState*, std::shared_ptr<TaskState>> batch;
    {
      std::lock_guard lock(tasksMutex_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& [key, task] : batch) task->destroyFrame();
  }
}

void Executor::registerTask(const std::shared_ptr<TaskState>& task) {
  std::lock_guard lock(tasksMutex_);
  tasks_.emplace(task.get(), task);
}

void Executor::unregisterTask(const TaskState* task) {
  std::shared_ptr<TaskState> keep;
  std::lock_guard lock(tasksMutex_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return;
  keep = std::move(it->second);
  tasks_.erase(it);
  // `keep` is released after the lock: the caller still holds its own reference.
}

ManualMainExecutor::~ManualMainExecutor() {
  destroyTasks();
  for (;;) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
    if (dropped.empty()) break;
  }
}

void ManualMainExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

bool ManualMainExecutor::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  work();
  return true;
}

std::size_t ManualMainExecutor::runUntilIdle(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit && runOne()) ++ran;
  return ran;
}

std::size_t ManualMainExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

SerialExecutor::SerialExecutor() : thread_([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  destroyTasks();
}

void SerialExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

namespace {
std::mutex& mainQueueMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<MainExecutor>& mainQueueExecutor() {
  static std::shared_ptr<MainExecutor> executor;
  return executor;
}
}  // namespace

void MainQueue::install(std::shared_ptr<MainExecutor> executor) {
  std::shared_ptr<MainExecutor> previous;
  std::lock_guard lock(mainQueueMutex());
  previous = std::exchange(mainQueueExecutor(), std::move(executor));
}

std::shared_ptr<MainExecutor> MainQueue::executor() {
  std::lock_guard lock(mainQueueMutex());
  return mainQueueExecutor();
}

bool MainQueue::post(std::function<void()> work) {
  auto executor = MainQueue::executor();
  if (!executor) return false;
  executor->post(std::move(work));
  return true;
}

}  // namespace LumoraCore
