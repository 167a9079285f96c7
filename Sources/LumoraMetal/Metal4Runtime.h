#pragma once
// The one object through which a GPU engine talks to the GPU: the device, one command queue, a
// ring of command allocators, the dispatch cache and an optional dispatch batch. Its central
// call takes a labelled list of dispatch operations, turns it into exactly one command buffer
// with one compute encoder, submits it, blocks the calling thread until the completion arrives
// (never spinning) and returns a report of where the time went.
//
// Each engine makes its own runtime (3 allocators) and shares it between its threads: several
// threads may commit at once. Each piece of mutable state has its own lock (allocator ring,
// batch, dispatch cache, each command buffer, the telemetry library reference); no two are held
// together and none while waiting for the GPU. The completion runs on the queue's completion
// thread: it completes the command buffers, returns their allocators and wakes the caller.
//
// Environment switches, read once when the runtime is made (from the process environment or a
// given map): LUMORA_EXECUTION_BARRIERS "0" makes every barrier device-visible, "1" makes every
// barrier execution-only unless device barriers are forced; LUMORA_DEBUG_RESOURCE_CHURN "1"
// writes a resource churn line per commit; LUMORA_PROBE_OP_TIMESTAMPS "1" times every operation
// (Metal4OpTimeline, Metal4OpTelemetry). Any other value leaves a switch off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumoraMetal/Metal4AllocatorRing.h"
#include "LumoraMetal/Metal4CommandBuffer.h"
#include "LumoraMetal/Metal4CommitReport.h"
#include "LumoraMetal/Metal4DispatchCache.h"
#include "LumoraMetal/Metal4DispatchOperation.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Metal/Tensor.h"

namespace mtl {
class ArgumentTable;
class Buffer;
class CommandQueue;
class ComputeCommandEncoder;
class ComputePipelineState;
class Device;
class ResidencySet;
}  // namespace mtl

namespace LumoraMetal {

class Metal4KernelLibrary;
class Metal4OpTimeline;

// The optional open dispatch batch: while active, commits of operations only append.
struct Metal4DispatchBatchState {
  std::mutex lock;
  bool active = false;
  std::optional<std::string> label;
  std::vector<Metal4DispatchOperation> operations;
};

// A commit in flight, returned by Metal4Runtime::commitAsync. Move-only. `wait` blocks until the
// GPU has finished and returns what commit() would have returned (or throws what it would have
// thrown); it may be called once. Dropping a handle without waiting is allowed: the work still
// completes and its allocator comes back, but the dispatch cache does not keep its graph. The
// runtime must outlive its handles.
class Metal4CommitHandle {
 public:
  Metal4CommitHandle() = default;
  Metal4CommitHandle(Metal4CommitHandle&&) noexcept = default;
  Metal4CommitHandle& operator=(Metal4CommitHandle&&) noexcept = default;

  // Throws Metal4RuntimeError::invalidCommandBufferState for an empty or already waited handle.
  Metal4CommitReport wait();
  // True once the GPU has finished (wait() will not block).
  bool isCompleted() const;
  bool isValid() const { return state_ != nullptr; }

  struct State;

 private:
  friend class Metal4Runtime;
  explicit Metal4CommitHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Metal4Runtime final {
 public:
  using Environment = std::map<std::string, std::string>;

  // Throws Metal4RuntimeError: noSystemDevice without a device, resourceCreationFailed
  // (commandQueue) when no queue can be made, invalidAllocatorCount for a count below 1.
  // Without `environment` the switches come from the process environment.
  Metal4Runtime(std::shared_ptr<mtl::Device> device, int64_t allocatorCount, bool forceDeviceBarriers,
                std::optional<Environment> environment = std::nullopt);
  ~Metal4Runtime();
  Metal4Runtime(const Metal4Runtime&) = delete;
  Metal4Runtime& operator=(const Metal4Runtime&) = delete;

  // Commits `operations` as one command buffer labelled `label` (its residency set is labelled
  // label + ".residency", argument table i label + ".arguments." + i; no label: none) and
  // returns once the GPU has finished them. While a dispatch batch is active the operations
  // are only appended to it and the empty report returns at once (the label is ignored).
  // Throws Metal4RuntimeError (emptyCommit for an empty list, allocatorRingExhausted, ...),
  // Metal4KernelRuntimeError (grids, binding offsets) or Metal4OpTimelineError; a failed commit
  // leaves no allocator in flight and nothing in the cache.
  Metal4CommitReport commit(std::vector<Metal4DispatchOperation> operations, std::optional<std::string> label);
  // The same commit without blocking: the work is encoded and submitted before this returns
  // (refusals throw here, as from commit), and the handle waits for it. While a dispatch batch
  // is active the operations are appended and the handle holds the empty report.
  Metal4CommitHandle commitAsync(std::vector<Metal4DispatchOperation> operations, std::optional<std::string> label);

  // A command buffer in state recording, holding one allocator until it completes or is
  // abandoned. Throws allocatorRingExhausted at once when every allocator is in flight.
  std::shared_ptr<Metal4CommandBuffer> makeCommandBuffer(std::optional<std::string> label);
  // Submits ended command buffers of this runtime (none null) together and waits for their completion; the
  // report's four host spans and counts are 0. A refused call (empty, duplicate, foreign, not
  // ended) submits nothing and leaves every buffer as it was. A failure on the device
  // (commitFailed) still completes the buffers and returns their allocators.
  Metal4CommitReport commit(const std::vector<std::shared_ptr<Metal4CommandBuffer>>& commandBuffers);

  // The dispatch batch. begin fails with dispatchBatchAlreadyActive; commit fails with
  // noActiveDispatchBatch, or emptyCommit when nothing was appended (the batch ends either way)
  // and commits the appended operations under the batch's label; cancel never fails.
  void beginDispatchBatch(std::optional<std::string> label);
  Metal4CommitReport commitDispatchBatch();
  void cancelDispatchBatch();

  // Commits one operation of buffer bindings, with no threadgroup memory.
  Metal4CommitReport dispatch(std::shared_ptr<mtl::ComputePipelineState> pipeline,
                              const std::vector<Metal4BufferBinding>& buffers, mtl::Size threadgroups,
                              mtl::Size threadsPerThreadgroup, std::optional<std::string> label);

  // A job's mark, and the release of every graph cached since it.
  Metal4DispatchCacheMark dispatchCacheMark() const;
  Metal4DispatchCacheRelease releaseDispatchCache(Metal4DispatchCacheMark since);

  // Tensors on this runtime's device (see Metal4TensorCreation).
  std::shared_ptr<mtl::Tensor> makeTensor(const std::vector<int64_t>& dimensions, mtl::TensorDataType dataType,
                                          const std::optional<std::vector<int64_t>>& scaleBlockFactors);
  std::shared_ptr<mtl::Tensor> makeTensor(const std::vector<int64_t>& dimensions, const std::vector<int64_t>& strides,
                                          mtl::TensorDataType dataType, std::shared_ptr<mtl::Buffer> buffer,
                                          int64_t offset, const std::optional<std::vector<int64_t>>& scaleBlockFactors,
                                          std::shared_ptr<mtl::Buffer> scaleBuffer, int64_t scaleOffset);

  int64_t allocatorCapacity() const { return ring_->capacity(); }
  int64_t inFlightAllocatorCount() const { return ring_->inFlightCount(); }

  // Where the operation timeline looks up kernel names; held weakly. The engine that owns the
  // runtime sets it to its kernel library.
  std::shared_ptr<Metal4KernelLibrary> telemetryLibrary() const;
  void setTelemetryLibrary(std::weak_ptr<Metal4KernelLibrary> library);

  const std::shared_ptr<mtl::Device>& device() const { return device_; }
  const std::shared_ptr<mtl::CommandQueue>& queue() const { return queue_; }
  const Platform::UUID& runtimeID() const { return runtimeID_; }
  bool forceDeviceBarriers() const { return forceDeviceBarriers_; }
  bool globalExecutionOnlyBarriers() const { return globalExecutionOnlyBarriers_; }
  bool debugResourceChurn() const { return debugResourceChurn_; }
  bool opTimestampsEnabled() const { return opTimestampsEnabled_; }
  // The cache itself, for inspection.
  const Metal4DispatchCache& dispatchCache() const { return dispatchCache_; }

 private:
  Metal4CommitHandle commitOperations(std::vector<Metal4DispatchOperation> operations,
                                      const std::optional<std::string>& label);
  struct Submitted {
    std::future<Metal4CommitCompletion> completion;
    std::chrono::steady_clock::time_point instant;
  };
  Submitted submit(const std::vector<std::shared_ptr<Metal4CommandBuffer>>& commandBuffers);
  std::shared_ptr<mtl::ResidencySet> makeResidencySet(uint64_t capacity, const std::optional<std::string>& label);
  std::shared_ptr<mtl::ArgumentTable> makeArgumentTable(uint32_t bindingCount, const std::optional<std::string>& label,
                                                        size_t index);
  std::unique_ptr<Metal4OpTimeline> makeTimeline(const std::vector<Metal4DispatchOperation>& operations,
                                                 const std::optional<std::string>& label);
  void encodeDispatches(mtl::ComputeCommandEncoder& encoder, const Metal4OpTimeline* timeline,
                        const std::vector<Metal4DispatchOperation>& operations,
                        const std::vector<std::shared_ptr<mtl::ArgumentTable>>& tables) const;

  std::shared_ptr<mtl::Device> device_;
  std::shared_ptr<mtl::CommandQueue> queue_;
  bool forceDeviceBarriers_ = false;
  bool globalExecutionOnlyBarriers_ = false;
  bool debugResourceChurn_ = false;
  bool opTimestampsEnabled_ = false;
  Platform::UUID runtimeID_;
  // Shared with the release closures of command buffers, which may outlive the runtime.
  std::shared_ptr<Metal4AllocatorRing> ring_;
  Metal4DispatchBatchState dispatchBatchState_;
  Metal4DispatchCache dispatchCache_;
  mutable std::mutex telemetryLibraryLock_;
  std::weak_ptr<Metal4KernelLibrary> telemetryLibrary_;
};

}  // namespace LumoraMetal
