#include "LumoraCore/Async.h"

#include "Platform/Log/Log.h"

namespace LumoraCore {

namespace {
const Platform::Log::Logger& taskLog() {
  static const Platform::Log::Logger log("LumoraCore", "Tasks");
  return log;
}
}  // namespace

void Waker::wake() {
  auto handle = std::exchange(handle_, {});
  auto task = task_.lock();
  task_.reset();
  if (!handle || !task) return;
  auto executor = task->executor();
  if (!executor) return;
  executor->post([task = std::move(task), handle] { task->run(handle); });
}

TaskState::~TaskState() {
  if (root_) root_.destroy();
}

void TaskState::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  stop_.request_stop();
  auto executor = executor_.lock();
  if (!executor) return;
  executor->post([self = shared_from_this()] {
    if (auto handler = std::exchange(self->cancellationHandler_, {})) handler();
  });
}

bool TaskState::isDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool TaskState::addJoiner(Waker waker) {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  joiners_.push_back(std::move(waker));
  return true;
}

void TaskState::start() {
  auto executor = executor_.lock();
  if (!executor) {
    destroyFrame();
    return;
  }
  executor->registerTask(shared_from_this());
  executor->post([self = shared_from_this()] { self->run(self->root_); });
}

void TaskState::run(std::coroutine_handle<> handle) {
  // A resumption that was queued before the task was torn down finds no frame.
  if (!root_) return;
  auto self = shared_from_this();
  cancellationHandler_ = nullptr;
  handle.resume();
  if (root_ && root_.done()) finish();
}

void TaskState::finish() {
  std::exception_ptr failure = rootPromise_->exception;
  std::exchange(root_, {}).destroy();
  rootPromise_ = nullptr;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CancellationError&) {
      // A cancelled task ending by its cancellation error is an ordinary end.
    } catch (const std::exception& error) {
      taskLog().error("Task ended with an unhandled error: {}", error.what());
    } catch (...) {
      taskLog().error("Task ended with an unhandled error of unknown type");
    }
  }
  std::vector<Waker> joiners;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    joiners.swap(joiners_);
  }
  for (auto& joiner : joiners) joiner.wake();
  if (auto executor = executor_.lock()) executor->unregisterTask(this);
}

void TaskState::destroyFrame() {
  cancelled_.store(true, std::memory_order_release);
  cancellationHandler_ = nullptr;
  if (root_) {
    std::exchange(root_, {}).destroy();
    rootPromise_ = nullptr;
  }
  std::vector<Waker> joiners;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    joiners.swap(joiners_);
  }
  for (auto& joiner : joiners) joiner.wake();
}

TaskHandle spawn(const std::shared_ptr<Executor>& executor, Async<void> task) {
  auto handle = task.release();
  auto state = std::make_shared<TaskState>(executor, handle, &handle.promise());
  handle.promise().task = state.get();
  state->start();
  return TaskHandle(state);
}

}  // namespace LumoraCore
