#pragma once
// `co_await onWorker(fn)` runs blocking work off the awaiting task's executor and resumes the
// task with its result (or rethrows its exception) on the task's own executor. `fn` takes the
// task's `std::stop_token`, which cancelling the task requests; the wait itself always lasts until
// `fn` returns, so nothing `fn` touches is torn down under it.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "LumoraCore/Async.h"
#include "LumoraCore/Executor.h"

namespace LumoraCore {

// The process-wide pool for blocking work: a few threads, work taken first-in first-out.
std::shared_ptr<Executor> workerPool();

namespace detail {

template <class R>
struct WorkerResult {
  std::optional<R> value;
  std::exception_ptr exception;
  R take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct WorkerResult<void> {
  std::exception_ptr exception;
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class F>
class WorkerAwaiter {
 public:
  using Result = std::invoke_result_t<F&, std::stop_token>;

  WorkerAwaiter(F fn, std::shared_ptr<Executor> worker)
      : fn_(std::make_shared<F>(std::move(fn))), worker_(std::move(worker)),
        result_(std::make_shared<detail::WorkerResult<Result>>()) {}

  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    TaskState* task = h.promise().task;
    worker_->post([fn = fn_, result = result_, stop = task->stopToken(),
                   waker = Waker(task->weak_from_this(), h)]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          (*fn)(stop);
        } else {
          result->value.emplace((*fn)(stop));
        }
      } catch (...) {
        result->exception = std::current_exception();
      }
      waker.wake();
    });
  }
  Result await_resume() { return result_->take(); }

 private:
  std::shared_ptr<F> fn_;
  std::shared_ptr<Executor> worker_;
  std::shared_ptr<detail::WorkerResult<Result>> result_;
};

template <class F>
WorkerAwaiter<std::decay_t<F>> onWorker(F&& fn, std::shared_ptr<Executor> worker = workerPool()) {
  return WorkerAwaiter<std::decay_t<F>>(std::forward<F>(fn), std::move(worker));
}

}  // namespace LumoraCore
