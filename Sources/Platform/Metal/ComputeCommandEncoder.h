#pragma once
// A compute encoder: records dispatches, barriers, timestamps and primitives into its command
// buffer, in order. Every dispatch is checked when it is encoded: positive sizes, the
// pipeline's threads per threadgroup, threadgroup memory within the device's limit, and the
// kernel's arguments against the argument table under the binding convention (Binding.h).
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Metal/Binding.h"
#include "Platform/Metal/Types.h"

namespace mtl {

class ArgumentTable;
class CommandBuffer;
class ComputePipelineState;
class CounterHeap;
class Primitive;
struct PrimitiveInvocation;

class ComputeCommandEncoder {
 public:
  explicit ComputeCommandEncoder(std::shared_ptr<CommandBuffer> commandBuffer);
  ~ComputeCommandEncoder();

  void setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline);
  void setArgumentTable(std::shared_ptr<ArgumentTable> table);
  // Threadgroup memory exists at index 0 only. The length stays set for later dispatches; a
  // kernel without a trailing __local argument ignores it.
  void setThreadgroupMemoryLength(uint64_t length, uint32_t index);
  // Records a dispatch of `threadgroups` groups of `threadsPerThreadgroup` threads with the
  // current pipeline, table and threadgroup memory. Throws mtl::Error when the dispatch is
  // refused; nothing is recorded then.
  void dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup);
  // Orders the dispatches after the barrier behind those before it.
  void barrier(BarrierVisibility visibility);
  // Writes the device time into `heap` at `index` once the commands before it have run.
  void writeTimestamp(std::shared_ptr<CounterHeap> heap, uint64_t index);
  // Records a performance primitive (used by the primitives' own encode calls).
  void encodePrimitive(std::shared_ptr<const Primitive> primitive, std::vector<BufferBinding> bindings);
  void encodePrimitive(const PrimitiveInvocation& invocation);
  void endEncoding();

 private:
  void requireOpen(const char* call) const;

  std::shared_ptr<CommandBuffer> commandBuffer_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  std::shared_ptr<ArgumentTable> table_;
  uint64_t threadgroupMemoryLength_ = 0;
  bool ended_ = false;
};

}  // namespace mtl
