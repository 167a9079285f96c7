#pragma once
// One compute dispatch as GPU operators describe it before anything is encoded, and the rules
// the runtime applies when it encodes a list of them. Operations are plain values; copies share
// the pipeline, buffers and tensors they name and keep them alive.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "Platform/Metal/Primitive.h"
#include "Platform/Metal/Types.h"

namespace mtl {
class ArgumentTable;
class Buffer;
class ComputeCommandEncoder;
class ComputePipelineState;
class Tensor;
}  // namespace mtl

namespace LumoraMetal {

// The simple binding of single-dispatch conveniences: a buffer and a byte offset.
struct Metal4BufferBinding {
  std::shared_ptr<mtl::Buffer> buffer;
  int64_t offset = 0;
};

// One bound resource: a buffer at a byte offset, or a tensor.
class Metal4ResourceBinding {
 public:
  struct Buffer {
    std::shared_ptr<mtl::Buffer> buffer;
    int64_t offset;
  };
  struct Tensor {
    std::shared_ptr<mtl::Tensor> tensor;
  };

  static Metal4ResourceBinding buffer(std::shared_ptr<mtl::Buffer> buffer, int64_t offset) {
    return Metal4ResourceBinding(Buffer{std::move(buffer), offset});
  }
  static Metal4ResourceBinding tensor(std::shared_ptr<mtl::Tensor> tensor) {
    return Metal4ResourceBinding(Tensor{std::move(tensor)});
  }

  const std::variant<Buffer, Tensor>& value() const { return value_; }
  const Buffer* asBuffer() const { return std::get_if<Buffer>(&value_); }
  const Tensor* asTensor() const { return std::get_if<Tensor>(&value_); }

 private:
  explicit Metal4ResourceBinding(std::variant<Buffer, Tensor> value) : value_(std::move(value)) {}
  std::variant<Buffer, Tensor> value_;
};

// One operation of a commit: a kernel dispatch (a pipeline over bindings on a grid) or a
// performance primitive (a plan of the layer's matrix product, attention or convolution over
// buffer bindings, made with `primitive(...)`). Both go through the same cache, barriers,
// timeline and report; a primitive has no pipeline and a grid of one thread.
struct Metal4DispatchOperation {
  Metal4DispatchOperation(std::shared_ptr<mtl::ComputePipelineState> pipeline, std::vector<Metal4ResourceBinding> bindings,
                          mtl::Size threadgroups, mtl::Size threadsPerThreadgroup, int64_t threadgroupMemoryLength,
                          bool barrierBefore, bool executionOnlyBarrier)
      : pipeline(std::move(pipeline)),
        bindings(std::move(bindings)),
        threadgroups(threadgroups),
        threadsPerThreadgroup(threadsPerThreadgroup),
        threadgroupMemoryLength(threadgroupMemoryLength),
        barrierBefore(barrierBefore),
        executionOnlyBarrier(executionOnlyBarrier) {}

  // A primitive operation: the checked invocation's plan and buffers, in the plan's order.
  static Metal4DispatchOperation primitive(const mtl::PrimitiveInvocation& invocation, bool barrierBefore,
                                           bool executionOnlyBarrier = false);
  bool isPrimitive() const { return performancePrimitive != nullptr; }
  // The serial the cache keys this operation by: the pipeline's or the primitive's.
  uint64_t operatorSerial() const;

  std::shared_ptr<mtl::ComputePipelineState> pipeline;  // null for a primitive
  std::shared_ptr<const mtl::Primitive> performancePrimitive;  // null for a kernel dispatch
  // Binding i is bound at argument-table index i.
  std::vector<Metal4ResourceBinding> bindings;
  mtl::Size threadgroups;
  mtl::Size threadsPerThreadgroup;
  // Bytes of threadgroup memory at index 0; 0 sets none.
  int64_t threadgroupMemoryLength;
  // A barrier separates this dispatch from the previous one of the same commit (none for the first).
  bool barrierBefore;
  // That barrier orders execution only and asks for no memory visibility.
  bool executionOnlyBarrier;
};

// The runtime's two barrier switches.
struct Metal4BarrierPolicy {
  bool forceDeviceBarriers = false;
  bool globalExecutionOnlyBarriers = false;
};

// Checks every operation's grid before anything is encoded: all components of threadgroups and
// threads per threadgroup at least 1. Throws Metal4KernelRuntimeError::invalidDispatch with the
// first offending operation's threadgroups (whichever of its two sizes was wrong).
void validateDispatchGrids(std::span<const Metal4DispatchOperation> operations);

// Fills `table` (one per operation) from the operation's bindings: buffer j needs
// 0 <= offset < length (else invalidBindingOffset with j, offset and length); tensors are not
// range-checked. The table needs at least as many entries as there are bindings.
void fillArgumentTable(mtl::ArgumentTable& table, const Metal4DispatchOperation& operation);

// The visibility of the barrier before an operation: the device when barriers are forced;
// none when the operation or the runtime asks for execution-only barriers; else the device.
mtl::BarrierVisibility barrierVisibility(const Metal4DispatchOperation& operation, const Metal4BarrierPolicy& policy);

// Encodes operation `index` of a commit: its barrier (not for index 0), pipeline, table,
// threadgroup memory when its length is above 0, and the dispatch.
void encodeDispatchOperation(mtl::ComputeCommandEncoder& encoder, const Metal4DispatchOperation& operation, size_t index,
                             std::shared_ptr<mtl::ArgumentTable> table, const Metal4BarrierPolicy& policy);

}  // namespace LumoraMetal
