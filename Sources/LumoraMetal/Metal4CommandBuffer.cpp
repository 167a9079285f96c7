#include "LumoraMetal/Metal4CommandBuffer.h"

#include <exception>

#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Log/Log.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/Error.h"
#include "Platform/Json/Json.h"

namespace LumoraMetal {

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger instance("Lumora", "Metal4Runtime");
  return instance;
}

std::string nameOf(Metal4CommandBufferState state) { return std::string(Platform::Json::rawValue(state)); }

Metal4RuntimeError wrongState(const char* expected, Metal4CommandBufferState actual) {
  return Metal4RuntimeError::invalidCommandBufferState(expected, nameOf(actual));
}

}  // namespace

Metal4CommandBuffer::Metal4CommandBuffer(Platform::UUID runtimeID, Metal4AllocatorRing::Lease lease,
                                         ReleaseLease releaseLease, std::shared_ptr<mtl::CommandBuffer> metalBuffer)
    : runtimeID_(runtimeID),
      lease_(std::move(lease)),
      releaseLease_(std::move(releaseLease)),
      metalBuffer_(std::move(metalBuffer)) {}

Metal4CommandBuffer::~Metal4CommandBuffer() {
  Metal4CommandBufferState before;
  {
    std::lock_guard lock(lock_);
    before = currentState_;
    if (before == Metal4CommandBufferState::recording || before == Metal4CommandBufferState::ended) {
      currentState_ = Metal4CommandBufferState::abandoned;
    }
  }
  if (before == Metal4CommandBufferState::recording) endMetalBufferQuietly();
  if (before == Metal4CommandBufferState::recording || before == Metal4CommandBufferState::ended) {
    if (releaseLease_) releaseLease_(lease_);
  }
}

Metal4CommandBufferState Metal4CommandBuffer::state() const {
  std::lock_guard lock(lock_);
  return currentState_;
}

void Metal4CommandBuffer::useResidencySet(std::shared_ptr<mtl::ResidencySet> residencySet) {
  std::lock_guard lock(lock_);
  if (currentState_ != Metal4CommandBufferState::recording) throw wrongState("recording", currentState_);
  metalBuffer_->useResidencySet(std::move(residencySet));
}

void Metal4CommandBuffer::encode(const std::function<void(mtl::ComputeCommandEncoder&)>& body) {
  {
    std::lock_guard lock(lock_);
    if (currentState_ != Metal4CommandBufferState::recording) throw wrongState("recording", currentState_);
    currentState_ = Metal4CommandBufferState::encoding;
  }
  auto backToRecording = [&] {
    std::lock_guard lock(lock_);
    if (currentState_ == Metal4CommandBufferState::encoding) currentState_ = Metal4CommandBufferState::recording;
  };
  std::shared_ptr<mtl::ComputeCommandEncoder> encoder;
  try {
    encoder = metalBuffer_->makeComputeCommandEncoder();
  } catch (const mtl::Error&) {
    encoder.reset();
  }
  if (!encoder) {
    backToRecording();
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::computeEncoder, std::nullopt, std::nullopt,
                                                     "makeComputeCommandEncoder() returned nil");
  }
  std::exception_ptr failure;
  try {
    body(*encoder);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    encoder->endEncoding();
  } catch (const mtl::Error&) {
    // The body ended the encoder itself; it is ended either way.
  }
  backToRecording();
  if (failure) std::rethrow_exception(failure);
}

void Metal4CommandBuffer::end() {
  std::lock_guard lock(lock_);
  if (currentState_ != Metal4CommandBufferState::recording) throw wrongState("recording", currentState_);
  metalBuffer_->endCommandBuffer();
  currentState_ = Metal4CommandBufferState::ended;
}

void Metal4CommandBuffer::abandon() {
  Metal4CommandBufferState before;
  {
    std::lock_guard lock(lock_);
    before = currentState_;
    if (before != Metal4CommandBufferState::recording && before != Metal4CommandBufferState::ended) {
      throw wrongState("recording or ended", before);
    }
    currentState_ = Metal4CommandBufferState::abandoned;
  }
  if (before == Metal4CommandBufferState::recording) endMetalBufferQuietly();
  if (releaseLease_) releaseLease_(lease_);
}

void Metal4CommandBuffer::markSubmitted() {
  std::lock_guard lock(lock_);
  if (currentState_ != Metal4CommandBufferState::ended) throw wrongState("ended", currentState_);
  currentState_ = Metal4CommandBufferState::submitted;
}

void Metal4CommandBuffer::revertSubmission() {
  std::lock_guard lock(lock_);
  if (currentState_ == Metal4CommandBufferState::submitted) currentState_ = Metal4CommandBufferState::ended;
}

void Metal4CommandBuffer::complete() {
  bool completed = false;
  {
    std::lock_guard lock(lock_);
    if (currentState_ == Metal4CommandBufferState::submitted) {
      currentState_ = Metal4CommandBufferState::completed;
      completed = true;
    }
  }
  if (completed && releaseLease_) releaseLease_(lease_);
}

void Metal4CommandBuffer::endMetalBufferQuietly() noexcept {
  try {
    metalBuffer_->endCommandBuffer();
  } catch (const std::exception& error) {
    logger().error("An abandoned command buffer could not be ended: {}", error.what());
  }
}

}  // namespace LumoraMetal
