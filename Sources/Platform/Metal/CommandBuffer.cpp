#include "Platform/Metal/CommandBuffer.h"

#include "Platform/Metal/CommandAllocator.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace mtl {

const char* toString(CommandBufferStatus status) {
  switch (status) {
    case CommandBufferStatus::notBegun: return "notBegun";
    case CommandBufferStatus::recording: return "recording";
    case CommandBufferStatus::ended: return "ended";
    case CommandBufferStatus::committed: return "committed";
    case CommandBufferStatus::completed: return "completed";
  }
  return "unknown";
}

std::shared_ptr<CommandAllocator> Device::makeCommandAllocator() { return std::make_shared<CommandAllocator>(); }

std::shared_ptr<CommandBuffer> Device::makeCommandBuffer() { return std::make_shared<CommandBuffer>(shared_from_this()); }

CommandBuffer::CommandBuffer(std::shared_ptr<Device> device) : device_(std::move(device)) {}

std::string CommandBuffer::label() const {
  std::lock_guard lock(lock_);
  return label_;
}

void CommandBuffer::setLabel(std::string label) {
  std::lock_guard lock(lock_);
  label_ = std::move(label);
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(lock_);
  return status_;
}

void CommandBuffer::requireStatus(CommandBufferStatus expected, const char* call) const {
  if (status_ != expected) {
    throw Error::layer(ErrorCode::invalidState, call,
                       std::string("the command buffer is ") + toString(status_) + ", not " + toString(expected));
  }
}

void CommandBuffer::beginCommandBuffer(std::shared_ptr<CommandAllocator> allocator) {
  std::lock_guard lock(lock_);
  if (status_ != CommandBufferStatus::notBegun && status_ != CommandBufferStatus::completed) {
    throw Error::layer(ErrorCode::invalidState, "beginCommandBuffer",
                       std::string("the command buffer is ") + toString(status_));
  }
  if (!allocator) throw Error::layer(ErrorCode::invalidArgument, "beginCommandBuffer", "no allocator");
  allocator_ = std::move(allocator);
  commands_.clear();
  residencySets_.clear();
  status_ = CommandBufferStatus::recording;
}

void CommandBuffer::endCommandBuffer() {
  std::lock_guard lock(lock_);
  requireStatus(CommandBufferStatus::recording, "endCommandBuffer");
  if (encoderOpen_) throw Error::layer(ErrorCode::invalidState, "endCommandBuffer", "an encoder is still open");
  status_ = CommandBufferStatus::ended;
}

void CommandBuffer::useResidencySet(std::shared_ptr<ResidencySet> set) {
  std::lock_guard lock(lock_);
  requireStatus(CommandBufferStatus::recording, "useResidencySet");
  residencySets_.push_back(std::move(set));
}

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::makeComputeCommandEncoder() {
  {
    std::lock_guard lock(lock_);
    requireStatus(CommandBufferStatus::recording, "makeComputeCommandEncoder");
    if (encoderOpen_) throw Error::layer(ErrorCode::invalidState, "makeComputeCommandEncoder", "an encoder is already open");
    encoderOpen_ = true;
  }
  return std::make_shared<ComputeCommandEncoder>(shared_from_this());
}

void CommandBuffer::record(Command command) {
  std::lock_guard lock(lock_);
  requireStatus(CommandBufferStatus::recording, "record");
  allocator_->noteAllocation(sizeof(Command));
  commands_.push_back(std::move(command));
}

void CommandBuffer::encoderEnded() {
  std::lock_guard lock(lock_);
  encoderOpen_ = false;
}

void CommandBuffer::markCommitted() {
  std::lock_guard lock(lock_);
  requireStatus(CommandBufferStatus::ended, "commit");
  status_ = CommandBufferStatus::committed;
}

void CommandBuffer::markCompleted() {
  std::lock_guard lock(lock_);
  status_ = CommandBufferStatus::completed;
}

void CommandBuffer::markEnded() {
  std::lock_guard lock(lock_);
  if (status_ == CommandBufferStatus::committed) status_ = CommandBufferStatus::ended;
}

}  // namespace mtl
