#pragma once
// Running host code in queue order on a CPU device: a native kernel (clEnqueueNativeKernel)
// whose host function receives the bound buffers' host addresses. Every native function of the
// layer runs on one primitive thread, so that oneDNN's OpenMP pool is made once and the
// functions never compete for the cores; the queue's order is kept because the native kernel
// waits for its function to finish.
#include <CL/cl.h>

#include <functional>
#include <span>

#include "Platform/Metal/Binding.h"

namespace mtl {

class ExecutionStatus;

// What a native function implements. `pointers[i]` is the host address of binding i at its
// offset. `context` is the value given to enqueueNative (the runner's own per-call state).
// It may throw; the failure is recorded in the commit's status.
class NativeRunner {
 public:
  virtual ~NativeRunner() = default;
  virtual std::string runnerName() const = 0;
  virtual void runNative(std::span<char* const> pointers, const void* context) const = 0;
};

inline constexpr size_t kMaxNativeBindings = 12;

// Enqueues `runner` over `bindings` (at most kMaxNativeBindings). `runner`, `status` and
// `context` must stay alive until the command completes (the command buffer holds them).
void enqueueNative(cl_command_queue queue, const NativeRunner& runner, std::span<const BufferBinding> bindings,
                   ExecutionStatus& status, const void* context, cl_event* event);

// Runs `job` on the primitive thread and waits for it (for work outside a queue, such as
// packing weights ahead of time). Exceptions of `job` are rethrown here.
void runOnPrimitiveThread(const std::function<void()>& job);

}  // namespace mtl
