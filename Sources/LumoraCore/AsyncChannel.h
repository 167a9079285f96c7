#pragma once
// An unbounded (or optionally bounded) first-in first-out channel between producers on any
// thread and one consumer at a time, either a task (`co_await channel.next()`) or a thread
// (`receive(stop_token)`). Copies share one channel.
//
// - `send` reports `enqueued`, `dropped` (a bounded channel is full; the newest value is the
//   one dropped) or `terminated` (finished, or the consumer was cancelled).
// - `finish` ends the channel: values already sent are still delivered, then `next` yields none.
// - Cancelling the consumer task while it waits, or before it asks, makes `next` yield none and
//   terminates the channel (buffered values are discarded), as a cancelled reader stops reading.
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "LumoraCore/Async.h"

namespace LumoraCore {

enum class SendResult { enqueued, dropped, terminated };

template <class T>
class AsyncChannel {
 public:
  // `limit`: at most this many values wait unread; none means unbounded.
  explicit AsyncChannel(std::optional<std::size_t> limit = std::nullopt) : state_(std::make_shared<State>()) {
    state_->limit = limit;
  }

  SendResult send(T value) const {
    Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished || state_->terminated) return SendResult::terminated;
      if (state_->limit && state_->buffer.size() >= *state_->limit) return SendResult::dropped;
      state_->buffer.push_back(std::move(value));
      waiter = std::exchange(state_->waiter, {});
    }
    state_->changed.notify_all();
    if (waiter) waiter.wake();
    return SendResult::enqueued;
  }

  void finish() const {
    Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
      waiter = std::exchange(state_->waiter, {});
    }
    state_->changed.notify_all();
    if (waiter) waiter.wake();
  }

  // Runs once, on the consumer's executor, when cancelling the consumer terminates the channel
  // (not when the channel is finished). Replaces an earlier handler.
  void setCancellationHandler(std::function<void()> handler) const {
    std::lock_guard lock(state_->mutex);
    state_->onConsumerCancelled = std::move(handler);
  }

  bool isTerminated() const {
    std::lock_guard lock(state_->mutex);
    return state_->terminated || (state_->finished && state_->buffer.empty());
  }

  struct NextAwaiter {
    std::shared_ptr<typename AsyncChannel::State> state;
    TaskState* task = nullptr;

    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      task = h.promise().task;
      {
        std::lock_guard lock(state->mutex);
        if (task->isCancelled() || !state->buffer.empty() || state->finished || state->terminated) return false;
        state->waiter = Waker(task->weak_from_this(), h);
        state->waitingTask = task;
      }
      // The handler runs on the task's executor, where the task itself is suspended, so it can
      // take the waiter back without racing the resumption.
      task->setCancellationHandler([weak = std::weak_ptr<State>(state), waitingTask = task] {
        auto s = weak.lock();
        if (!s) return;
        Waker waiter;
        {
          std::lock_guard lock(s->mutex);
          if (s->waitingTask != waitingTask) return;  // not this task's wait any more
          waiter = std::exchange(s->waiter, {});
          s->waitingTask = nullptr;
        }
        if (waiter) waiter.wake();
      });
      return true;
    }
    std::optional<T> await_resume() {
      std::function<void()> onCancelled;
      {
        std::lock_guard lock(state->mutex);
        if (!task->isCancelled()) {
          if (state->buffer.empty()) return std::nullopt;
          T value = std::move(state->buffer.front());
          state->buffer.pop_front();
          return value;
        }
        if (!state->terminated && !state->finished) onCancelled = std::move(state->onConsumerCancelled);
        state->onConsumerCancelled = nullptr;
        state->terminated = true;
        state->buffer.clear();
      }
      if (onCancelled) onCancelled();
      return std::nullopt;
    }
  };
  // The next value, or none once the channel has ended or the awaiting task was cancelled.
  NextAwaiter next() const { return NextAwaiter{state_}; }

  // Blocking form for threads: the next value, or none once the channel has ended or `stop` was
  // requested.
  std::optional<T> receive(std::stop_token stop) const {
    // Registered before taking the lock: a callback for an already requested stop runs at once.
    std::stop_callback wakeOnStop(stop, [s = state_] {
      { std::lock_guard passage(s->mutex); }  // a waiter is either before its check or asleep
      s->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return stop.stop_requested() || !state_->buffer.empty() || state_->finished || state_->terminated;
    });
    if (stop.stop_requested() || state_->buffer.empty()) return std::nullopt;
    T value = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    return value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    std::optional<std::size_t> limit;
    bool finished = false;
    bool terminated = false;
    Waker waiter;
    const TaskState* waitingTask = nullptr;  // identifies `waiter`; compared, never dereferenced
    std::function<void()> onConsumerCancelled;
  };
  std::shared_ptr<State> state_;
};

}  // namespace LumoraCore
