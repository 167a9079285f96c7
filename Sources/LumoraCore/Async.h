#pragma once
// Coroutine tasks for code that lives on one executor (the studio store on the main thread) and
// re-checks its state after every wait.
//
//   Async<T>       a lazy coroutine; it starts when awaited (or spawned) and hands back a T or
//                  rethrows its exception. Only awaitable from another Async.
//   spawn(ex, a)   starts `a` as a task on executor `ex` (later, never inline) and returns its
//                  TaskHandle. The executor keeps the task until it ends; destroying the executor
//                  destroys the frames of unfinished tasks.
//   TaskHandle     cancel() any time, from any thread; co_await handle.join() waits for the end.
//
// Cancellation is cooperative: it sets the task's flag, requests its stop token (seen by
// `onWorker` work) and wakes the one cancellable wait it is suspended in, if any (an
// `AsyncChannel::next`, which then yields no value). Code checks with `co_await isCancelled()` or
// `co_await checkCancellation()` (throws CancellationError).
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraCore/Executor.h"

namespace LumoraCore {

class TaskState;

namespace detail {

struct PromiseBase {
  TaskState* task = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
};

template <class P>
concept TaskPromise = std::is_base_of_v<PromiseBase, P>;

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

// Resumes one suspended coroutine of a task, on the task's executor. Single use. Holds the task
// weakly: waking a task that was torn down does nothing.
class Waker {
 public:
  Waker() = default;
  Waker(std::weak_ptr<TaskState> task, std::coroutine_handle<> handle)
      : task_(std::move(task)), handle_(handle) {}
  explicit operator bool() const { return static_cast<bool>(handle_); }
  // Posts the resumption to the task's executor. Callable from any thread.
  void wake();

 private:
  std::weak_ptr<TaskState> task_;
  std::coroutine_handle<> handle_;
};

// The shared state of one spawned task. Code outside this header uses it through TaskHandle
// and the awaitables below.
class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(std::weak_ptr<Executor> executor, std::coroutine_handle<> root, detail::PromiseBase* rootPromise)
      : executor_(std::move(executor)), root_(root), rootPromise_(rootPromise) {}
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  ~TaskState();

  void cancel();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  bool isDone() const;
  std::shared_ptr<Executor> executor() const { return executor_.lock(); }

  // The one wait the task is suspended in registers how to end it early; the handler runs on the
  // task's executor when the task is cancelled while suspended there. Cleared at every resumption.
  void setCancellationHandler(std::function<void()> handler) { cancellationHandler_ = std::move(handler); }

  // Registers a waker for the task's end; false when it has already ended.
  bool addJoiner(Waker waker);

  // Executor side: resume `handle` (the innermost suspended coroutine of this task).
  void run(std::coroutine_handle<> handle);
  // Executor side: destroy the frame of an unfinished task without resuming it.
  void destroyFrame();
  // Executor side: register with the executor and post the first resumption.
  void start();

 private:
  void finish();

  std::weak_ptr<Executor> executor_;
  std::coroutine_handle<> root_;
  detail::PromiseBase* rootPromise_;
  std::atomic<bool> cancelled_{false};
  std::stop_source stop_;
  std::function<void()> cancellationHandler_;
  mutable std::mutex mutex_;
  bool done_ = false;
  std::vector<Waker> joiners_;
};

template <class T = void>
class Async;

namespace detail {

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->exception = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Async() = default;
  explicit Async(Handle handle) : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  explicit operator bool() const { return static_cast<bool>(handle_); }
  Handle release() { return std::exchange(handle_, {}); }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().task = parent.promise().task;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() & = delete;
  Awaiter operator co_await() && { return Awaiter{handle_}; }

 private:
  Handle handle_;
};

// A cancellable reference to a spawned task. Empty when default-constructed.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return static_cast<bool>(state_); }
  void cancel() const {
    if (state_) state_->cancel();
  }
  bool isCancelled() const { return state_ && state_->isCancelled(); }
  bool isDone() const { return !state_ || state_->isDone(); }
  bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

  struct JoinAwaiter {
    std::shared_ptr<TaskState> target;
    bool await_ready() const { return !target || target->isDone(); }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      return target->addJoiner(Waker(h.promise().task->weak_from_this(), h));
    }
    void await_resume() const noexcept {}
  };
  // Waits until the task has ended (finished, or torn down with its executor).
  JoinAwaiter join() const { return JoinAwaiter{state_}; }

 private:
  std::shared_ptr<TaskState> state_;
};

// Starts `task` on `executor`. The first resumption is posted, so nothing of it runs before the
// caller returns to the executor.
TaskHandle spawn(const std::shared_ptr<Executor>& executor, Async<void> task);

// The task the awaiting coroutine belongs to. Never suspends.
struct CurrentTaskAwaiter {
  TaskState* task = nullptr;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    task = h.promise().task;
    return false;
  }
  TaskState& await_resume() const noexcept { return *task; }
};
inline CurrentTaskAwaiter currentTask() { return {}; }

struct IsCancelledAwaiter : CurrentTaskAwaiter {
  bool await_resume() const noexcept { return task->isCancelled(); }
};
// co_await isCancelled(): whether the current task was cancelled.
inline IsCancelledAwaiter isCancelled() { return {}; }

struct CheckCancellationAwaiter : CurrentTaskAwaiter {
  void await_resume() const {
    if (task->isCancelled()) throw CancellationError();
  }
};
// co_await checkCancellation(): throws CancellationError when the current task was cancelled.
inline CheckCancellationAwaiter checkCancellation() { return {}; }

// co_await yieldNow(): lets the other work queued on the executor run first.
struct YieldAwaiter {
  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    Waker(h.promise().task->weak_from_this(), h).wake();
  }
  void await_resume() const noexcept {}
};
inline YieldAwaiter yieldNow() { return {}; }

}  // namespace LumoraCore
