#pragma once
// A command buffer: a recorded list of commands, replayed into a queue when committed.
//
// Life: beginCommandBuffer(allocator) -> encoders record -> endCommandBuffer() -> committed to a
// queue -> completed (then it may begin again). Calls out of this order throw mtl::Error
// (invalidState). One compute encoder may be open at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Metal/Binding.h"
#include "Platform/Metal/Types.h"

namespace mtl {

class CommandAllocator;
class ComputeCommandEncoder;
class ComputePipelineState;
class CounterHeap;
class Device;
class Primitive;
class ResidencySet;

struct DispatchCommand {
  std::shared_ptr<ComputePipelineState> pipeline;
  // The table entries the kernel consumes, as they were when the dispatch was encoded.
  std::vector<Binding> bindings;
  uint64_t threadgroupMemoryLength = 0;
  Size threadgroups;
  Size threadsPerThreadgroup;
};

// Kept so that tests and diagnostics see where barriers were asked for. The queue is in order
// and a kernel's writes are visible to the next kernel, so replay needs nothing for them.
struct BarrierCommand {
  BarrierVisibility visibility = BarrierVisibility::device;
};

struct TimestampCommand {
  std::shared_ptr<CounterHeap> heap;
  uint64_t index = 0;
};

struct PrimitiveCommand {
  std::shared_ptr<const Primitive> primitive;
  std::vector<BufferBinding> bindings;
};

using Command = std::variant<DispatchCommand, BarrierCommand, TimestampCommand, PrimitiveCommand>;

enum class CommandBufferStatus { notBegun, recording, ended, committed, completed };

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  explicit CommandBuffer(std::shared_ptr<Device> device);

  const std::shared_ptr<Device>& device() const { return device_; }
  std::string label() const;
  void setLabel(std::string label);
  CommandBufferStatus status() const;

  // Starts recording into `allocator`, dropping any earlier list. Allowed before the first
  // recording and after completion.
  void beginCommandBuffer(std::shared_ptr<CommandAllocator> allocator);
  void endCommandBuffer();
  void useResidencySet(std::shared_ptr<ResidencySet> set);
  // Opens a compute encoder; throws while another is open.
  std::shared_ptr<ComputeCommandEncoder> makeComputeCommandEncoder();

  // The recorded list (read it when the buffer is not recording).
  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<std::shared_ptr<ResidencySet>>& residencySets() const { return residencySets_; }

  // Used by the encoder and the queue.
  void record(Command command);
  void encoderEnded();
  void markCommitted();   // ended -> committed, else throws
  void markCompleted();   // committed -> completed
  void markEnded();       // committed -> ended (a commit that could not be enqueued)

 private:
  void requireStatus(CommandBufferStatus expected, const char* call) const;

  std::shared_ptr<Device> device_;
  mutable std::mutex lock_;
  std::string label_;
  CommandBufferStatus status_ = CommandBufferStatus::notBegun;
  bool encoderOpen_ = false;
  std::shared_ptr<CommandAllocator> allocator_;
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<ResidencySet>> residencySets_;
};

// "notBegun", "recording", "ended", "committed", "completed".
const char* toString(CommandBufferStatus status);

}  // namespace mtl
