#include "LumoraMetal/Metal4DispatchOperation.h"

#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"

namespace LumoraMetal {

namespace {

bool positive(const mtl::Size& size) { return size.width >= 1 && size.height >= 1 && size.depth >= 1; }

}  // namespace

Metal4DispatchOperation Metal4DispatchOperation::primitive(const mtl::PrimitiveInvocation& invocation,
                                                           bool barrierBefore, bool executionOnlyBarrier) {
  std::vector<Metal4ResourceBinding> bindings;
  bindings.reserve(invocation.bindings.size());
  for (const auto& binding : invocation.bindings) {
    bindings.push_back(Metal4ResourceBinding::buffer(binding.buffer, static_cast<int64_t>(binding.offset)));
  }
  Metal4DispatchOperation operation(nullptr, std::move(bindings), {1, 1, 1}, {1, 1, 1}, 0, barrierBefore,
                                    executionOnlyBarrier);
  operation.performancePrimitive = invocation.primitive;
  return operation;
}

uint64_t Metal4DispatchOperation::operatorSerial() const {
  return performancePrimitive ? performancePrimitive->serial() : pipeline->serial();
}

void validateDispatchGrids(std::span<const Metal4DispatchOperation> operations) {
  for (const auto& operation : operations) {
    if (!positive(operation.threadgroups) || !positive(operation.threadsPerThreadgroup)) {
      throw Metal4KernelRuntimeError::invalidDispatch(operation.threadgroups);
    }
  }
}

void fillArgumentTable(mtl::ArgumentTable& table, const Metal4DispatchOperation& operation) {
  for (size_t j = 0; j < operation.bindings.size(); ++j) {
    const auto& binding = operation.bindings[j];
    auto index = static_cast<uint32_t>(j);
    if (const auto* buffer = binding.asBuffer()) {
      auto length = static_cast<int64_t>(buffer->buffer->length());
      if (buffer->offset < 0 || buffer->offset >= length) {
        throw Metal4KernelRuntimeError::invalidBindingOffset(static_cast<int64_t>(j), buffer->offset, length);
      }
      table.setBuffer(buffer->buffer, static_cast<uint64_t>(buffer->offset), index);
    } else {
      table.setTensor(binding.asTensor()->tensor, index);
    }
  }
}

mtl::BarrierVisibility barrierVisibility(const Metal4DispatchOperation& operation, const Metal4BarrierPolicy& policy) {
  if (policy.forceDeviceBarriers) return mtl::BarrierVisibility::device;
  if (operation.executionOnlyBarrier || policy.globalExecutionOnlyBarriers) return mtl::BarrierVisibility::none;
  return mtl::BarrierVisibility::device;
}

void encodeDispatchOperation(mtl::ComputeCommandEncoder& encoder, const Metal4DispatchOperation& operation, size_t index,
                             std::shared_ptr<mtl::ArgumentTable> table, const Metal4BarrierPolicy& policy) {
  if (index > 0 && operation.barrierBefore) encoder.barrier(barrierVisibility(operation, policy));
  if (operation.isPrimitive()) {
    std::vector<mtl::BufferBinding> buffers;
    buffers.reserve(operation.bindings.size());
    for (const auto& binding : operation.bindings) {
      const auto* buffer = binding.asBuffer();
      if (buffer == nullptr) {
        throw mtl::Error::layer(mtl::ErrorCode::bindingMismatch, "encodePrimitive", "a primitive binds buffers only");
      }
      buffers.push_back({buffer->buffer, static_cast<uint64_t>(buffer->offset)});
    }
    encoder.encodePrimitive(operation.performancePrimitive, std::move(buffers));
    return;
  }
  encoder.setComputePipelineState(operation.pipeline);
  encoder.setArgumentTable(std::move(table));
  if (operation.threadgroupMemoryLength > 0) {
    encoder.setThreadgroupMemoryLength(static_cast<uint64_t>(operation.threadgroupMemoryLength), 0);
  }
  encoder.dispatchThreadgroups(operation.threadgroups, operation.threadsPerThreadgroup);
}

}  // namespace LumoraMetal
