#pragma once
// The command queue: one in-order OpenCL queue with profiling. A commit replays the recorded
// lists of its command buffers into the queue, in order, and returns at once; a completion
// thread of the queue waits for the work and then calls the commit's feedback handler with
// the GPU start and end times (host media time, see hostMediaTime()) and any error.
#include <CL/cl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "Platform/Metal/Error.h"
#include "Platform/Metal/OpenCL.h"

namespace mtl {

class CommandBuffer;
class Device;
class SharedEvent;

struct CommitFeedback {
  double gpuStartTime = 0;
  double gpuEndTime = 0;
  // A command that failed on the device (or a primitive's host function that failed).
  std::optional<Error> error;
};

struct CommitOptions {
  // Runs on the queue's completion thread once every command of the commit has finished.
  std::function<void(const CommitFeedback&)> feedbackHandler;
};

class CommandQueue {
 public:
  explicit CommandQueue(std::shared_ptr<Device> device);
  // Waits for every commit to complete and its feedback to run.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  const std::shared_ptr<Device>& device() const { return device_; }

  // Submits ended command buffers, in order, as one unit. Throws mtl::Error, leaving every
  // buffer ended, when one is not ended, occurs twice, or the queue refuses a command (then
  // commands already enqueued have finished before the error is thrown).
  void commit(std::span<const std::shared_ptr<CommandBuffer>> commandBuffers, CommitOptions options = {});
  // Sets `event` to `value` once everything committed before has completed.
  void signalEvent(std::shared_ptr<SharedEvent> event, uint64_t value);
  // Blocks until every commit made so far has delivered its feedback.
  void waitUntilCompleted();

  cl_command_queue clQueue() const { return queue_.get(); }

  struct Completion;

 private:
  struct Pending;
  struct Shared;
  void calibrate();

  std::shared_ptr<Device> device_;
  opencl::Handle<cl_command_queue> queue_;
  std::mutex enqueueLock_;  // keeps one commit's commands together in the queue
  std::shared_ptr<Shared> shared_;
  std::thread completionThread_;
};

}  // namespace mtl
