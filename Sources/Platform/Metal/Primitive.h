#pragma once
// Performance primitives: work the layer provides itself (matrix products), recorded into a
// command buffer like a dispatch and run in queue order. On a CPU device they run as native
// kernels over the buffers' memory; elsewhere as OpenCL kernels of the layer.
#include <CL/cl.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Platform/Metal/Binding.h"

namespace mtl {

// Failures of host functions that the queue runs: they cannot throw into OpenCL, so they
// record the first failure here and the commit's feedback reports it. Thread-safe.
class ExecutionStatus {
 public:
  void fail(std::string message);
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> failure_;
};

class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual std::string name() const = 0;
  // Enqueues the primitive on `queue` after everything enqueued before it. `event` (may be
  // null) receives the event of its last command. Throws mtl::Error when it cannot enqueue.
  virtual void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
                       cl_event* event) const = 0;
};

}  // namespace mtl
