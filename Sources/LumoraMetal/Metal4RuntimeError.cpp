#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Json/Json.h"

#include <utility>

namespace LumoraMetal {

Metal4RuntimeError::Metal4RuntimeError(Kind kind, std::string sentence)
    : LumoraCore::Error(std::move(sentence)), kind_(kind) {}

Metal4RuntimeError Metal4RuntimeError::invalidAllocatorCount(int64_t count) {
  Metal4RuntimeError error(Kind::invalidAllocatorCount, "Allocator count must be positive, got " + std::to_string(count) + ".");
  error.count_ = count;
  return error;
}

Metal4RuntimeError Metal4RuntimeError::allocatorRingExhausted(int64_t capacity) {
  Metal4RuntimeError error(Kind::allocatorRingExhausted,
                           "All " + std::to_string(capacity) + " command allocators are in flight.");
  error.count_ = capacity;
  return error;
}

Metal4RuntimeError Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind resource, std::optional<std::string> domain,
                                                              std::optional<int64_t> code, std::string message) {
  Metal4RuntimeError error(Kind::resourceCreationFailed, "Metal failed to create " +
                                                             std::string(Platform::Json::rawValue(resource)) + ": " +
                                                             message);
  error.resource_ = resource;
  error.domain_ = std::move(domain);
  error.code_ = code;
  error.detail_ = std::move(message);
  return error;
}

Metal4RuntimeError Metal4RuntimeError::invalidCommandBufferState(std::string expected, std::string actual) {
  Metal4RuntimeError error(Kind::invalidCommandBufferState,
                           "Command buffer state is " + actual + "; expected " + expected + ".");
  error.expected_ = std::move(expected);
  error.actual_ = std::move(actual);
  return error;
}

Metal4RuntimeError Metal4RuntimeError::commitFailed(std::string domain, int64_t code, std::string message) {
  Metal4RuntimeError error(Kind::commitFailed,
                           "Metal commit failed (" + domain + ", " + std::to_string(code) + "): " + message);
  error.domain_ = std::move(domain);
  error.code_ = code;
  error.detail_ = std::move(message);
  return error;
}

Metal4RuntimeError Metal4RuntimeError::noSystemDevice() {
  return Metal4RuntimeError(Kind::noSystemDevice, "Metal has no system-default device.");
}

Metal4RuntimeError Metal4RuntimeError::foreignCommandBuffer() {
  return Metal4RuntimeError(Kind::foreignCommandBuffer, "The command buffer belongs to another Metal4Runtime.");
}

Metal4RuntimeError Metal4RuntimeError::duplicateCommandBuffer() {
  return Metal4RuntimeError(Kind::duplicateCommandBuffer, "A command buffer occurs more than once in the commit batch.");
}

Metal4RuntimeError Metal4RuntimeError::emptyCommit() {
  return Metal4RuntimeError(Kind::emptyCommit, "A commit batch needs at least one command buffer.");
}

Metal4RuntimeError Metal4RuntimeError::dispatchBatchAlreadyActive() {
  return Metal4RuntimeError(Kind::dispatchBatchAlreadyActive, "A Metal dispatch batch is already active.");
}

Metal4RuntimeError Metal4RuntimeError::noActiveDispatchBatch() {
  return Metal4RuntimeError(Kind::noActiveDispatchBatch, "No Metal dispatch batch is active.");
}

bool Metal4RuntimeError::operator==(const Metal4RuntimeError& other) const {
  return kind_ == other.kind_ && count_ == other.count_ && resource_ == other.resource_ && domain_ == other.domain_ &&
         code_ == other.code_ && detail_ == other.detail_ && expected_ == other.expected_ && actual_ == other.actual_;
}

}  // namespace LumoraMetal
