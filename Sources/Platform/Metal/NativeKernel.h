#pragma once
// Native implementations of kernel functions. A device keeps a table from kernel function name
// to a native implementation (Device::bindNativeKernel); on a device that runs native kernels,
// a dispatch of a bound function runs the native implementation in queue order instead of the
// OpenCL kernel, with the same bindings and grid. Other devices keep running the OpenCL kernel,
// so both must compute the same thing. This is how an engine's hot kernels reach oneDNN on CPU
// devices without changing the engine's dispatch code.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/Primitive.h"
#include "Platform/Metal/Types.h"

namespace mtl {

// The grid of one dispatch, as the native implementation sees it.
struct NativeDispatchGrid {
  Size threadgroups;
  Size threadsPerThreadgroup;
};

class NativeKernel {
 public:
  virtual ~NativeKernel() = default;
  // `pointers[i]` is the host address of binding i at its offset (a tensor binding gives its
  // data). Runs on the layer's primitive thread; may throw (the commit then reports it).
  virtual void run(std::span<char* const> pointers, const NativeDispatchGrid& grid) const = 0;
  // A function may instead stand for a sequence of the layer's own primitives over the
  // dispatch's buffers (a matrix product whose weights are packed once per weight buffer, then
  // a pass over its result). Asked when the dispatch is recorded; the invocations it returns are
  // recorded in the dispatch's place, in order, and run() is not called. None (the default):
  // run() runs in the dispatch's place. May throw mtl::Error; the dispatch is refused then.
  virtual std::vector<PrimitiveInvocation> expand(std::span<const BufferBinding> /*bindings*/,
                                                  const NativeDispatchGrid& /*grid*/) const {
    return {};
  }
};

// The primitive a bound dispatch records: the native implementation with the dispatch's grid.
class NativeKernelDispatch final : public Primitive, public NativeRunner {
 public:
  NativeKernelDispatch(std::shared_ptr<const NativeKernel> kernel, std::string function, NativeDispatchGrid grid)
      : kernel_(std::move(kernel)), function_(std::move(function)), grid_(grid) {}

  std::string name() const override { return function_; }
  std::string runnerName() const override { return function_; }
  const NativeDispatchGrid& grid() const { return grid_; }
  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override {
    enqueueNative(queue, *this, bindings, status, nullptr, event);
  }
  void runNative(std::span<char* const> pointers, const void*) const override { kernel_->run(pointers, grid_); }

 private:
  std::shared_ptr<const NativeKernel> kernel_;
  std::string function_;
  NativeDispatchGrid grid_;
};

}  // namespace mtl
