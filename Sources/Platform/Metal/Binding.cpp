#include "Platform/Metal/Binding.h"

#include <algorithm>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/KernelSources.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Tensor.h"

namespace mtl {

cl_uint bindingArgumentCount(const Binding& binding) {
  if (std::holds_alternative<BufferBinding>(binding)) return kBufferBindingArguments;
  if (std::holds_alternative<TensorBinding>(binding)) return kTensorBindingArguments;
  return 0;
}

namespace {

void setMemory(cl_kernel kernel, cl_uint index, const Buffer& buffer, uint64_t offset) {
  cl_mem memory = buffer.memory();
  cl_ulong byteOffset = buffer.memoryOffset() + offset;
  opencl::check(clSetKernelArg(kernel, index, sizeof memory, &memory), "clSetKernelArg");
  opencl::check(clSetKernelArg(kernel, index + 1, sizeof byteOffset, &byteOffset), "clSetKernelArg");
}

}  // namespace

cl_uint setBindingArguments(cl_kernel kernel, cl_uint firstArgument, const Binding& binding) {
  if (const auto* buffer = std::get_if<BufferBinding>(&binding)) {
    setMemory(kernel, firstArgument, *buffer->buffer, buffer->offset);
    return firstArgument + kBufferBindingArguments;
  }
  if (const auto* tensorBinding = std::get_if<TensorBinding>(&binding)) {
    const Tensor& tensor = *tensorBinding->tensor;
    setMemory(kernel, firstArgument, *tensor.data().buffer, tensor.data().offset);
    cl_ulong16 shape{};
    const auto& extents = tensor.dimensions().values();
    const auto& strides = tensor.strides().values();
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
      shape.s[i] = static_cast<cl_ulong>(extents[i]);
      shape.s[8 + i] = static_cast<cl_ulong>(strides[i]);
    }
    cl_uint4 info{};
    info.s[0] = static_cast<cl_uint>(extents.size());
    info.s[1] = static_cast<cl_uint>(tensor.dataType());
    if (auto factors = tensor.scaleBlockFactors()) {
      info.s[2] = static_cast<cl_uint>((*factors)[0]);
      info.s[3] = 1;
    }
    opencl::check(clSetKernelArg(kernel, firstArgument + 2, sizeof shape, &shape), "clSetKernelArg");
    opencl::check(clSetKernelArg(kernel, firstArgument + 3, sizeof info, &info), "clSetKernelArg");
    if (const auto& scales = tensor.scales()) {
      setMemory(kernel, firstArgument + 4, *scales->buffer, scales->offset);
    } else {
      setMemory(kernel, firstArgument + 4, *tensor.data().buffer, 0);
    }
    return firstArgument + kTensorBindingArguments;
  }
  throw Error::layer(ErrorCode::bindingMismatch, "setBindingArguments", "an unset binding has no arguments");
}

const char* kernelPrelude() { return kernels::prelude; }

}  // namespace mtl
