#pragma once
// The runtime's error: one sentence per case, which callers show and log. Equality is case
// and payload.
#include <cstdint>
#include <optional>
#include <string>

#include "LumoraCore/Error.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraMetal {

// The kind of object whose creation failed (named in resourceCreationFailed).
enum class Metal4ResourceKind {
  compiler,
  library,
  pipeline,
  buffer,
  commandQueue,
  commandAllocator,
  commandBuffer,
  computeEncoder,
  argumentTable,
  residencySet,
  tensor,
};
LUMORA_RAW_ENUM(Metal4ResourceKind, {Metal4ResourceKind::compiler, "compiler"}, {Metal4ResourceKind::library, "library"},
                {Metal4ResourceKind::pipeline, "pipeline"}, {Metal4ResourceKind::buffer, "buffer"},
                {Metal4ResourceKind::commandQueue, "commandQueue"},
                {Metal4ResourceKind::commandAllocator, "commandAllocator"},
                {Metal4ResourceKind::commandBuffer, "commandBuffer"},
                {Metal4ResourceKind::computeEncoder, "computeEncoder"},
                {Metal4ResourceKind::argumentTable, "argumentTable"},
                {Metal4ResourceKind::residencySet, "residencySet"}, {Metal4ResourceKind::tensor, "tensor"})

class Metal4RuntimeError : public LumoraCore::Error {
 public:
  enum class Kind {
    invalidAllocatorCount,
    allocatorRingExhausted,
    resourceCreationFailed,
    invalidCommandBufferState,
    commitFailed,
    noSystemDevice,
    foreignCommandBuffer,
    duplicateCommandBuffer,
    emptyCommit,
    dispatchBatchAlreadyActive,
    noActiveDispatchBatch,
  };

  static Metal4RuntimeError invalidAllocatorCount(int64_t count);
  static Metal4RuntimeError allocatorRingExhausted(int64_t capacity);
  // Domain and code are carried, not printed.
  static Metal4RuntimeError resourceCreationFailed(Metal4ResourceKind resource, std::optional<std::string> domain,
                                                   std::optional<int64_t> code, std::string message);
  static Metal4RuntimeError invalidCommandBufferState(std::string expected, std::string actual);
  static Metal4RuntimeError commitFailed(std::string domain, int64_t code, std::string message);
  static Metal4RuntimeError noSystemDevice();
  static Metal4RuntimeError foreignCommandBuffer();
  static Metal4RuntimeError duplicateCommandBuffer();
  static Metal4RuntimeError emptyCommit();
  static Metal4RuntimeError dispatchBatchAlreadyActive();
  static Metal4RuntimeError noActiveDispatchBatch();

  Kind kind() const { return kind_; }
  // Payloads (each meaningful for its cases only).
  int64_t count() const { return count_; }
  Metal4ResourceKind resource() const { return resource_; }
  const std::optional<std::string>& domain() const { return domain_; }
  const std::optional<int64_t>& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }

  bool operator==(const Metal4RuntimeError& other) const;

 private:
  Metal4RuntimeError(Kind kind, std::string sentence);

  Kind kind_;
  int64_t count_ = 0;
  Metal4ResourceKind resource_ = Metal4ResourceKind::compiler;
  std::optional<std::string> domain_;
  std::optional<int64_t> code_;
  std::string detail_;
  std::string expected_;
  std::string actual_;
};

}  // namespace LumoraMetal
