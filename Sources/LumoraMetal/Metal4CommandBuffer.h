#pragma once
// One command buffer of the runtime with the command allocator it records into. It enforces
// the order of use: record (encoding any number of times), end, submit, complete, or abandon.
// It owns the lease of its allocator and gives it back exactly once, when the buffer completes
// or is abandoned (dropping a recording or ended buffer abandons it). Only the runtime makes
// command buffers (Metal4Runtime::makeCommandBuffer) and submits them.
//
// Thread-safe: one lock guards the state and is held only for state checks and transitions,
// never while an encode body runs or while the platform ends the buffer. A second concurrent
// `encode` sees "encoding" and fails.
#include <functional>
#include <memory>
#include <mutex>

#include "LumoraMetal/Metal4AllocatorRing.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/RawEnum.h"

namespace mtl {
class CommandBuffer;
class ComputeCommandEncoder;
class ResidencySet;
}  // namespace mtl

namespace LumoraMetal {

class Metal4Runtime;

enum class Metal4CommandBufferState { recording, encoding, ended, submitted, completed, abandoned };
LUMORA_RAW_ENUM(Metal4CommandBufferState, {Metal4CommandBufferState::recording, "recording"},
                {Metal4CommandBufferState::encoding, "encoding"}, {Metal4CommandBufferState::ended, "ended"},
                {Metal4CommandBufferState::submitted, "submitted"}, {Metal4CommandBufferState::completed, "completed"},
                {Metal4CommandBufferState::abandoned, "abandoned"})

class Metal4CommandBuffer {
 public:
  using ReleaseLease = std::function<void(const Metal4AllocatorRing::Lease&)>;

  // A buffer in state recording. `metalBuffer` must already be recording into the lease's
  // allocator; `releaseLease` gives the lease back to its ring.
  Metal4CommandBuffer(Platform::UUID runtimeID, Metal4AllocatorRing::Lease lease, ReleaseLease releaseLease,
                      std::shared_ptr<mtl::CommandBuffer> metalBuffer);
  // The drop rule: a recording buffer is ended and its lease returned, an ended one returns its
  // lease; a submitted one is left to its completion. Never throws.
  ~Metal4CommandBuffer();
  Metal4CommandBuffer(const Metal4CommandBuffer&) = delete;
  Metal4CommandBuffer& operator=(const Metal4CommandBuffer&) = delete;

  Metal4CommandBufferState state() const;
  const Platform::UUID& runtimeID() const { return runtimeID_; }
  const Metal4AllocatorRing::Lease& lease() const { return lease_; }
  const std::shared_ptr<mtl::CommandBuffer>& metalBuffer() const { return metalBuffer_; }

  // Requires recording. Throws Metal4RuntimeError::invalidCommandBufferState.
  void useResidencySet(std::shared_ptr<mtl::ResidencySet> residencySet);
  // Requires recording (the state is encoding meanwhile). Calls `body` with a compute encoder
  // and ends the encoder afterwards whatever the body did; a failing body's error is rethrown
  // and the buffer stays recording. Without an encoder: resourceCreationFailed (computeEncoder).
  void encode(const std::function<void(mtl::ComputeCommandEncoder&)>& body);
  // Requires recording; ends the platform buffer.
  void end();
  // Gives up a recording or ended buffer: it becomes abandoned (a recording one is ended) and
  // its lease is returned. From any other state: invalidCommandBufferState naming both states
  // it accepts ("recording or ended").
  void abandon();

 private:
  friend class Metal4Runtime;

  // ended -> submitted, else invalidCommandBufferState (expected "ended").
  void markSubmitted();
  // submitted -> ended (another buffer of the same commit was refused, or the queue refused it).
  void revertSubmission();
  // submitted -> completed, then the lease goes back (after this object's lock is released).
  void complete();
  // Ends the platform buffer (outside the lock) and logs a failure: destructors never throw.
  void endMetalBufferQuietly() noexcept;

  mutable std::mutex lock_;
  const Platform::UUID runtimeID_;
  const Metal4AllocatorRing::Lease lease_;
  const ReleaseLease releaseLease_;
  Metal4CommandBufferState currentState_ = Metal4CommandBufferState::recording;
  const std::shared_ptr<mtl::CommandBuffer> metalBuffer_;
};

}  // namespace LumoraMetal
