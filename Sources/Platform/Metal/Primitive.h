#pragma once
// Performance primitives: work the layer provides itself (matrix products, attention,
// convolution, kernels bound to native implementations), recorded into a command buffer like a
// dispatch and run in queue order. On a CPU device they run as native kernels over the buffers'
// memory; elsewhere as OpenCL kernels of the layer.
//
// A `Primitive` is one ready-to-run plan for fixed shapes; its bindings are buffers in an order
// the plan defines. The user-facing objects (MatrixMultiplication, Attention, Convolution,
// Normalization) make plans per shape and hand them out as a `PrimitiveInvocation`, which a
// command buffer or the runtime's operation list carries like a kernel dispatch.
#include <CL/cl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Metal/Binding.h"
#include "Platform/Metal/Types.h"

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
  // The shapes the plan runs, for timelines and diagnostics ("1536x3072x3072"); may be empty.
  virtual std::string detail() const { return {}; }
  // This plan's identity, never shared with another object (see nextObjectSerial()).
  uint64_t serial() const { return serial_; }
  // Enqueues the primitive on `queue` after everything enqueued before it. `event` (may be
  // null) receives the event of its last command. Throws mtl::Error when it cannot enqueue.
  virtual void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
                       cl_event* event) const = 0;

 private:
  const uint64_t serial_ = nextObjectSerial();
};

// A plan with the buffers it runs over, checked against the plan's shapes: what an encoder
// records (ComputeCommandEncoder::encodePrimitive) and what a runtime operation carries.
struct PrimitiveInvocation {
  std::shared_ptr<const Primitive> primitive;
  std::vector<BufferBinding> bindings;
};

}  // namespace mtl
