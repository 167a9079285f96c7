#include "Platform/Metal/ComputeCommandEncoder.h"

#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/CounterHeap.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/NativeKernel.h"
#include "Platform/Metal/Tensor.h"
#include "Platform/Metal/Primitive.h"

namespace mtl {

namespace {

std::string sizeText(Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + "x" + std::to_string(size.depth);
}

const char* kindText(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::globalPointer: return "a global pointer";
    case ArgumentKind::localPointer: return "a local pointer";
    case ArgumentKind::ulongValue: return "a ulong";
    case ArgumentKind::ulong16Value: return "a ulong16";
    case ArgumentKind::uint4Value: return "a uint4";
    case ArgumentKind::otherValue: return "a plain value";
    case ArgumentKind::unknown: return "an argument of unknown kind";
  }
  return "?";
}

bool matches(ArgumentKind actual, ArgumentKind expected) {
  return actual == expected || actual == ArgumentKind::unknown;
}

// The table entries the kernel's arguments consume, checked against the convention, and
// whether the kernel takes the threadgroup memory.
std::vector<Binding> matchBindings(const ComputePipelineState& pipeline, const ArgumentTable* table,
                                   uint64_t threadgroupMemoryLength) {
  const char* call = "dispatchThreadgroups";
  const std::string& function = pipeline.functionName();
  const auto& arguments = pipeline.arguments();
  size_t count = arguments.size();
  // Threadgroup memory is bound only to a kernel that takes it (a trailing __local argument);
  // a length left set by an earlier dispatch is ignored by kernels without one.
  if (threadgroupMemoryLength > 0 && count > 0 && arguments.back() == ArgumentKind::localPointer) --count;
  std::vector<Binding> bound;
  size_t position = 0;
  uint32_t index = 0;
  auto expect = [&](size_t at, ArgumentKind kind, const char* role) {
    if (at >= count) {
      throw Error::layer(ErrorCode::bindingMismatch, call,
                         "kernel " + function + " takes " + std::to_string(count) + " binding arguments; binding " +
                             std::to_string(index) + " needs " + role + " at argument " + std::to_string(at));
    }
    if (!matches(arguments[at], kind)) {
      throw Error::layer(ErrorCode::bindingMismatch, call,
                         "argument " + std::to_string(at) + " of kernel " + function + " is " + kindText(arguments[at]) +
                             " where binding " + std::to_string(index) + " needs " + role);
    }
  };
  while (position < count) {
    if (arguments[position] == ArgumentKind::localPointer) {
      throw Error::layer(ErrorCode::bindingMismatch, call,
                         "kernel " + function + " takes threadgroup memory but the dispatch sets no length");
    }
    if (table == nullptr || index >= table->maxBufferBindCount() ||
        std::holds_alternative<std::monostate>(table->bindings()[index])) {
      throw Error::layer(ErrorCode::bindingMismatch, call,
                         "kernel " + function + " takes " + std::to_string(count) +
                             " binding arguments but binding " + std::to_string(index) + " is not set");
    }
    const Binding& binding = table->bindings()[index];
    if (std::holds_alternative<BufferBinding>(binding)) {
      expect(position, ArgumentKind::globalPointer, "a global pointer (buffer)");
      expect(position + 1, ArgumentKind::ulongValue, "a ulong (byte offset)");
    } else {
      expect(position, ArgumentKind::globalPointer, "a global pointer (tensor data)");
      expect(position + 1, ArgumentKind::ulongValue, "a ulong (data offset)");
      expect(position + 2, ArgumentKind::ulong16Value, "a ulong16 (tensor shape)");
      expect(position + 3, ArgumentKind::uint4Value, "a uint4 (tensor info)");
      expect(position + 4, ArgumentKind::globalPointer, "a global pointer (tensor scales)");
      expect(position + 5, ArgumentKind::ulongValue, "a ulong (scale offset)");
    }
    position += bindingArgumentCount(binding);
    bound.push_back(binding);
    ++index;
  }
  if (table != nullptr) {
    for (uint32_t extra = index; extra < table->maxBufferBindCount(); ++extra) {
      if (!std::holds_alternative<std::monostate>(table->bindings()[extra])) {
        throw Error::layer(ErrorCode::bindingMismatch, call,
                           "kernel " + function + " consumes " + std::to_string(index) +
                               " bindings but the argument table also binds entry " + std::to_string(extra));
      }
    }
  }
  return bound;
}

}  // namespace

ComputeCommandEncoder::ComputeCommandEncoder(std::shared_ptr<CommandBuffer> commandBuffer)
    : commandBuffer_(std::move(commandBuffer)) {}

ComputeCommandEncoder::~ComputeCommandEncoder() {
  if (!ended_) commandBuffer_->encoderEnded();
}

void ComputeCommandEncoder::requireOpen(const char* call) const {
  if (ended_) throw Error::layer(ErrorCode::invalidState, call, "the encoder has ended");
}

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline) {
  requireOpen("setComputePipelineState");
  pipeline_ = std::move(pipeline);
}

void ComputeCommandEncoder::setArgumentTable(std::shared_ptr<ArgumentTable> table) {
  requireOpen("setArgumentTable");
  table_ = std::move(table);
}

void ComputeCommandEncoder::setThreadgroupMemoryLength(uint64_t length, uint32_t index) {
  requireOpen("setThreadgroupMemoryLength");
  if (index != 0) {
    throw Error::layer(ErrorCode::invalidArgument, "setThreadgroupMemoryLength", "threadgroup memory exists at index 0 only");
  }
  uint64_t limit = commandBuffer_->device()->maxThreadgroupMemoryLength();
  if (length > limit) {
    throw Error::layer(ErrorCode::invalidArgument, "setThreadgroupMemoryLength",
                       std::to_string(length) + " bytes exceed the device's " + std::to_string(limit));
  }
  threadgroupMemoryLength_ = length;
}

void ComputeCommandEncoder::dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup) {
  const char* call = "dispatchThreadgroups";
  requireOpen(call);
  if (!pipeline_) throw Error::layer(ErrorCode::invalidState, call, "no pipeline is set");
  if (threadgroups.product() == 0 || threadsPerThreadgroup.product() == 0) {
    throw Error::layer(ErrorCode::invalidArgument, call,
                       "sizes must be positive, got " + sizeText(threadgroups) + " threadgroups of " +
                           sizeText(threadsPerThreadgroup) + " threads");
  }
  const std::string& function = pipeline_->functionName();
  if (pipeline_->enforcesThreadsPerThreadgroup() && threadsPerThreadgroup != pipeline_->requiredThreadsPerThreadgroup()) {
    throw Error::layer(ErrorCode::pipelineRefused, call,
                       "pipeline " + function + " requires " + sizeText(pipeline_->requiredThreadsPerThreadgroup()) +
                           " threads per threadgroup, the dispatch asks for " + sizeText(threadsPerThreadgroup));
  }
  Size limit = commandBuffer_->device()->maxThreadsPerThreadgroup();
  if (threadsPerThreadgroup.product() > pipeline_->maxTotalThreadsPerThreadgroup() ||
      threadsPerThreadgroup.width > limit.width || threadsPerThreadgroup.height > limit.height ||
      threadsPerThreadgroup.depth > limit.depth) {
    throw Error::layer(ErrorCode::pipelineRefused, call,
                       "pipeline " + function + " runs at most " + std::to_string(pipeline_->maxTotalThreadsPerThreadgroup()) +
                           " threads per threadgroup, the dispatch asks for " + sizeText(threadsPerThreadgroup));
  }
  for (auto [groups, threads] : {std::pair{threadgroups.width, threadsPerThreadgroup.width},
                                 std::pair{threadgroups.height, threadsPerThreadgroup.height},
                                 std::pair{threadgroups.depth, threadsPerThreadgroup.depth}}) {
    int64_t total = 0;
    if (__builtin_mul_overflow(groups, threads, &total) || total > (int64_t{1} << 48)) {
      throw Error::layer(ErrorCode::invalidArgument, call, "the grid " + sizeText(threadgroups) + " is too large");
    }
  }
  DispatchCommand command;
  command.bindings = matchBindings(*pipeline_, table_.get(), threadgroupMemoryLength_);
  command.pipeline = pipeline_;
  const auto& arguments = pipeline_->arguments();
  bool takesMemory = !arguments.empty() && arguments.back() == ArgumentKind::localPointer;
  command.threadgroupMemoryLength = takesMemory ? threadgroupMemoryLength_ : 0;
  command.threadgroups = threadgroups;
  command.threadsPerThreadgroup = threadsPerThreadgroup;
  const auto& device = commandBuffer_->device();
  if (device->supportsNativeKernels()) {
    if (auto native = device->nativeKernel(function)) {
      // The function has a native implementation on this device: it runs in the dispatch's
      // place, over the same bindings (a tensor binding gives its data buffer).
      std::vector<BufferBinding> buffers;
      for (const Binding& binding : command.bindings) {
        if (const auto* buffer = std::get_if<BufferBinding>(&binding)) {
          buffers.push_back(*buffer);
        } else if (const auto* tensor = std::get_if<TensorBinding>(&binding)) {
          buffers.push_back(BufferBinding{tensor->tensor->data().buffer, tensor->tensor->data().offset});
        }
      }
      const NativeDispatchGrid grid{threadgroups, threadsPerThreadgroup};
      auto expanded = native->expand(buffers, grid);
      if (!expanded.empty()) {
        for (auto& invocation : expanded) {
          commandBuffer_->record(PrimitiveCommand{std::move(invocation.primitive), std::move(invocation.bindings)});
        }
        return;
      }
      commandBuffer_->record(
          PrimitiveCommand{std::make_shared<NativeKernelDispatch>(std::move(native), function, grid), std::move(buffers)});
      return;
    }
  }
  commandBuffer_->record(std::move(command));
}

void ComputeCommandEncoder::barrier(BarrierVisibility visibility) {
  requireOpen("barrier");
  commandBuffer_->record(BarrierCommand{visibility});
}

void ComputeCommandEncoder::writeTimestamp(std::shared_ptr<CounterHeap> heap, uint64_t index) {
  requireOpen("writeTimestamp");
  if (!heap || index >= heap->count()) {
    throw Error::layer(ErrorCode::invalidArgument, "writeTimestamp", "the index is outside the counter heap");
  }
  commandBuffer_->record(TimestampCommand{std::move(heap), index});
}

void ComputeCommandEncoder::encodePrimitive(const PrimitiveInvocation& invocation) {
  encodePrimitive(invocation.primitive, invocation.bindings);
}

void ComputeCommandEncoder::encodePrimitive(std::shared_ptr<const Primitive> primitive,
                                            std::vector<BufferBinding> bindings) {
  requireOpen("encodePrimitive");
  if (!primitive) throw Error::layer(ErrorCode::invalidArgument, "encodePrimitive", "no primitive");
  commandBuffer_->record(PrimitiveCommand{std::move(primitive), std::move(bindings)});
}

void ComputeCommandEncoder::endEncoding() {
  requireOpen("endEncoding");
  ended_ = true;
  commandBuffer_->encoderEnded();
}

}  // namespace mtl
