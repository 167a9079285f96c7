#include "Platform/Metal/CommandQueue.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <unordered_set>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/CounterHeap.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Primitive.h"
#include "Platform/Metal/SharedEvent.h"

namespace mtl {

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger instance("Lumora", "GPU");
  return instance;
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<cl_ulong> profilingValue(cl_event event, cl_profiling_info info) {
  cl_ulong value = 0;
  if (clGetEventProfilingInfo(event, info, sizeof value, &value, nullptr) != CL_SUCCESS) return std::nullopt;
  return value;
}

cl_int executionStatus(cl_event event) {
  cl_int status = CL_COMPLETE;
  if (clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr) != CL_SUCCESS) {
    return CL_INVALID_EVENT;
  }
  return status;
}

// A bracket around an enqueue call at most this wide (ns) refreshes the clock offset.
constexpr int64_t kNarrowBracket = 50'000;

}  // namespace

void ExecutionStatus::fail(std::string message) {
  std::lock_guard lock(lock_);
  if (!failure_) failure_ = std::move(message);
}

std::optional<std::string> ExecutionStatus::failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

struct CommandQueue::Pending {
  std::vector<std::shared_ptr<CommandBuffer>> buffers;
  opencl::Handle<cl_event> first;
  opencl::Handle<cl_event> last;
  struct Timestamp {
    std::shared_ptr<CounterHeap> heap;
    uint64_t index;
    opencl::Handle<cl_event> marker;
  };
  std::vector<Timestamp> timestamps;
  // The event of every enqueued command, in order.
  std::vector<opencl::Handle<cl_event>> events;
  std::shared_ptr<SharedEvent> signal;
  uint64_t signalValue = 0;
  ExecutionStatus status;
  int64_t bracketBefore = 0;  // host clock around the enqueue call that made `first`
  int64_t bracketAfter = 0;
  std::function<void(const CommitFeedback&)> handler;
};

struct CommandQueue::Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Pending>> pending;
  uint64_t submitted = 0;
  uint64_t completed = 0;
  bool stopping = false;
  std::atomic<int64_t> offsetNanoseconds{0};  // host minus device clock

  void run();
  void complete(Pending& pending);
};

std::shared_ptr<CommandQueue> Device::makeCommandQueue() { return std::make_shared<CommandQueue>(shared_from_this()); }

CommandQueue::CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)), shared_(std::make_shared<Shared>()) {
  cl_queue_properties properties[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
  cl_int status = CL_SUCCESS;
  queue_ = opencl::Handle<cl_command_queue>(
      clCreateCommandQueueWithProperties(device_->clContext(), device_->clDevice(), properties, &status));
  opencl::check(status, "clCreateCommandQueueWithProperties");
  calibrate();
  completionThread_ = std::thread([shared = shared_] { shared->run(); });
}

CommandQueue::~CommandQueue() {
  cl_int status = clFinish(queue_.get());
  if (status != CL_SUCCESS) opencl::logReleaseFailure(status, "clFinish");
  {
    std::lock_guard lock(shared_->lock);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (completionThread_.joinable()) {
    // A feedback handler may drop the last reference to its queue; the thread then finishes
    // the remaining work on its own (it holds the shared state, not the queue).
    if (completionThread_.get_id() == std::this_thread::get_id()) {
      completionThread_.detach();
    } else {
      completionThread_.join();
    }
  }
}

// Matches the device clock against the host clock: the device stamps a command with its own
// time while it is being enqueued (CL_PROFILING_COMMAND_QUEUED), between two host readings.
// Here at creation the narrowest of a few brackets gives the first offset; afterwards every
// commit's first command refreshes it when its bracket is narrow, so slow drift between the
// clocks (the device may count raw oscillator time) never accumulates.
void CommandQueue::calibrate() {
  int64_t bestWindow = INT64_MAX;
  for (int attempt = 0; attempt < 5; ++attempt) {
    cl_event raw = nullptr;
    int64_t before = monotonicNanoseconds();
    opencl::check(clEnqueueMarkerWithWaitList(queue_.get(), 0, nullptr, &raw), "clEnqueueMarkerWithWaitList");
    int64_t after = monotonicNanoseconds();
    opencl::Handle<cl_event> marker(raw);
    opencl::check(clWaitForEvents(1, &raw), "clWaitForEvents");
    auto queued = profilingValue(raw, CL_PROFILING_COMMAND_QUEUED);
    if (queued && after - before < bestWindow) {
      bestWindow = after - before;
      shared_->offsetNanoseconds = before + (after - before) / 2 - static_cast<int64_t>(*queued);
    }
  }
}

void CommandQueue::commit(std::span<const std::shared_ptr<CommandBuffer>> commandBuffers, CommitOptions options) {
  const char* call = "commit";
  if (commandBuffers.empty()) throw Error::layer(ErrorCode::invalidArgument, call, "no command buffers");
  std::unordered_set<const CommandBuffer*> seen;
  for (const auto& buffer : commandBuffers) {
    if (!buffer) throw Error::layer(ErrorCode::invalidArgument, call, "a command buffer is missing");
    if (buffer->device() != device_) {
      throw Error::layer(ErrorCode::invalidArgument, call, "a command buffer belongs to another device");
    }
    if (!seen.insert(buffer.get()).second) {
      throw Error::layer(ErrorCode::invalidArgument, call, "a command buffer occurs twice");
    }
  }
  size_t marked = 0;
  try {
    for (; marked < commandBuffers.size(); ++marked) commandBuffers[marked]->markCommitted();
  } catch (...) {
    for (size_t i = 0; i < marked; ++i) commandBuffers[i]->markEnded();
    throw;
  }

  auto pending = std::make_unique<Pending>();
  pending->buffers.assign(commandBuffers.begin(), commandBuffers.end());
  pending->handler = std::move(options.feedbackHandler);
  cl_command_queue queue = queue_.get();

  std::lock_guard enqueueLock(enqueueLock_);
  try {
    // Every command gets an event: the completion checks each one's status, so a failing
    // command in the middle of a commit is reported, not only the first or the last.
    int64_t before = 0;
    // Called after each enqueue with the event it returned.
    auto adopt = [&](cl_event raw, TimestampCommand const* timestamp) {
      if (raw == nullptr) return;
      opencl::Handle<cl_event> event(raw);
      if (!pending->first) {
        pending->bracketAfter = monotonicNanoseconds();
        pending->bracketBefore = before;
        pending->first = opencl::Handle<cl_event>::retained(raw);
      }
      if (timestamp != nullptr) {
        pending->timestamps.push_back({timestamp->heap, timestamp->index, opencl::Handle<cl_event>::retained(raw)});
      }
      pending->events.push_back(std::move(event));
    };
    auto eventFor = [&](cl_event* slot) -> cl_event* {
      before = monotonicNanoseconds();
      return slot;
    };
    for (const auto& buffer : pending->buffers) {
      for (const Command& command : buffer->commands()) {
        cl_event raw = nullptr;
        if (const auto* dispatch = std::get_if<DispatchCommand>(&command)) {
          const ComputePipelineState& pipeline = *dispatch->pipeline;
          std::lock_guard kernelLock(pipeline.enqueueLock());
          cl_uint argument = 0;
          for (const Binding& binding : dispatch->bindings) {
            argument = setBindingArguments(pipeline.kernel(), argument, binding);
          }
          if (dispatch->threadgroupMemoryLength > 0) {
            opencl::check(clSetKernelArg(pipeline.kernel(), argument, dispatch->threadgroupMemoryLength, nullptr),
                          "clSetKernelArg");
          }
          const Size& groups = dispatch->threadgroups;
          const Size& threads = dispatch->threadsPerThreadgroup;
          size_t local[3] = {static_cast<size_t>(threads.width), static_cast<size_t>(threads.height),
                             static_cast<size_t>(threads.depth)};
          size_t global[3] = {static_cast<size_t>(groups.width) * local[0], static_cast<size_t>(groups.height) * local[1],
                              static_cast<size_t>(groups.depth) * local[2]};
          cl_event* slot = eventFor(&raw);
          opencl::check(clEnqueueNDRangeKernel(queue, pipeline.kernel(), 3, nullptr, global, local, 0, nullptr, slot),
                        "clEnqueueNDRangeKernel");
          adopt(raw, nullptr);
        } else if (const auto* primitive = std::get_if<PrimitiveCommand>(&command)) {
          cl_event* slot = eventFor(&raw);
          primitive->primitive->enqueue(queue, primitive->bindings, pending->status, slot);
          adopt(raw, nullptr);
        } else if (const auto* timestamp = std::get_if<TimestampCommand>(&command)) {
          eventFor(&raw);
          opencl::check(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &raw), "clEnqueueMarkerWithWaitList");
          adopt(raw, timestamp);
        }
      }
    }
    if (pending->events.empty()) {
      // An empty list still completes through the queue, after the work before it.
      cl_event raw = nullptr;
      eventFor(&raw);
      opencl::check(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &raw), "clEnqueueMarkerWithWaitList");
      adopt(raw, nullptr);
    }
    pending->last = opencl::Handle<cl_event>::retained(pending->events.back().get());
    opencl::check(clFlush(queue), "clFlush");
  } catch (...) {
    // Nothing may still run over resources the caller is about to see released.
    cl_int status = clFinish(queue);
    if (status != CL_SUCCESS) opencl::logReleaseFailure(status, "clFinish");
    for (const auto& buffer : pending->buffers) buffer->markEnded();
    throw;
  }
  {
    std::lock_guard lock(shared_->lock);
    shared_->pending.push_back(std::move(pending));
    ++shared_->submitted;
  }
  shared_->changed.notify_all();
}

void CommandQueue::signalEvent(std::shared_ptr<SharedEvent> event, uint64_t value) {
  auto pending = std::make_unique<Pending>();
  pending->signal = std::move(event);
  pending->signalValue = value;
  {
    std::lock_guard enqueueLock(enqueueLock_);
    cl_event raw = nullptr;
    opencl::check(clEnqueueMarkerWithWaitList(queue_.get(), 0, nullptr, &raw), "clEnqueueMarkerWithWaitList");
    pending->last = opencl::Handle<cl_event>(raw);
    opencl::check(clFlush(queue_.get()), "clFlush");
    std::lock_guard lock(shared_->lock);
    shared_->pending.push_back(std::move(pending));
    ++shared_->submitted;
  }
  shared_->changed.notify_all();
}

void CommandQueue::waitUntilCompleted() {
  std::unique_lock lock(shared_->lock);
  uint64_t target = shared_->submitted;
  shared_->changed.wait(lock, [&] { return shared_->completed >= target; });
}

void CommandQueue::Shared::run() {
  for (;;) {
    std::unique_ptr<Pending> next;
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) return;
      next = std::move(pending.front());
      pending.pop_front();
    }
    complete(*next);
    next.reset();  // releases events and command buffers outside the lock
    {
      std::lock_guard guard(lock);
      ++completed;
    }
    changed.notify_all();
  }
}

void CommandQueue::Shared::complete(Pending& pending) {
  cl_event last = pending.last.get();
  clWaitForEvents(1, &last);  // failures show in the events' status below
  CommitFeedback feedback;
  // A failed command may leave the commands after it unrun; wait for each so none is still
  // touching memory when the feedback runs.
  for (size_t index = 0; index < pending.events.size(); ++index) {
    cl_event event = pending.events[index].get();
    clWaitForEvents(1, &event);
    cl_int status = executionStatus(event);
    if (status < 0 && !feedback.error) {
      feedback.error = Error::layer(ErrorCode::executionFailed, "commit",
                                    "command " + std::to_string(index) + " of the commit failed on the device: " +
                                        opencl::statusName(status) + " (" + std::to_string(status) + ")");
    }
  }
  if (auto failure = pending.status.failure(); failure && !feedback.error) {
    feedback.error = Error::layer(ErrorCode::executionFailed, "commit", *failure);
  }
  int64_t offset = offsetNanoseconds.load();
  if (pending.first && pending.bracketAfter - pending.bracketBefore <= kNarrowBracket) {
    if (auto queued = profilingValue(pending.first.get(), CL_PROFILING_COMMAND_QUEUED)) {
      offset = pending.bracketBefore + (pending.bracketAfter - pending.bracketBefore) / 2 - static_cast<int64_t>(*queued);
      offsetNanoseconds.store(offset);
    }
  }
  auto toHost = [&](cl_ulong ticks) { return (static_cast<double>(ticks) + static_cast<double>(offset)) * 1e-9; };
  if (pending.first) {
    if (auto start = profilingValue(pending.first.get(), CL_PROFILING_COMMAND_START)) feedback.gpuStartTime = toHost(*start);
  }
  if (auto end = profilingValue(last, CL_PROFILING_COMMAND_END)) feedback.gpuEndTime = toHost(*end);
  for (const auto& timestamp : pending.timestamps) {
    if (auto tick = profilingValue(timestamp.marker.get(), CL_PROFILING_COMMAND_END)) {
      timestamp.heap->setTick(timestamp.index, *tick);
    }
  }
  for (const auto& buffer : pending.buffers) buffer->markCompleted();
  // The queue's references go before anyone hears of the completion, so a waiter that drops
  // its own references sees the resources of the commit released (a packed weight copy, say).
  pending.buffers.clear();
  if (pending.signal) pending.signal->setSignaledValue(pending.signalValue);
  if (pending.handler) {
    try {
      pending.handler(feedback);
    } catch (const std::exception& error) {
      logger().error("A commit's feedback handler threw: {}", error.what());
    } catch (...) {
      logger().error("A commit's feedback handler threw");
    }
  }
}

}  // namespace mtl
