#pragma once
// What a dispatch binds, and how bindings become kernel arguments. The convention is written
// once here (host) and once in Kernels/Prelude.cl (kernels):
//   buffer binding  -> `__global T*`, `ulong` byte offset                       (2 arguments)
//   tensor binding  -> data, offset, `ulong16` shape, `uint4` info, scales, offset (6 arguments)
//   threadgroup memory -> one trailing `__local` argument (kernels without one ignore a length).
#include <CL/cl.h>

#include <cstdint>
#include <memory>
#include <variant>

namespace mtl {

class Buffer;
class Tensor;

struct BufferBinding {
  std::shared_ptr<Buffer> buffer;
  uint64_t offset = 0;
};

struct TensorBinding {
  std::shared_ptr<Tensor> tensor;
};

// An argument-table entry: unset, a buffer at an offset, or a tensor.
using Binding = std::variant<std::monostate, BufferBinding, TensorBinding>;

inline constexpr cl_uint kBufferBindingArguments = 2;
inline constexpr cl_uint kTensorBindingArguments = 6;

// How many kernel arguments a binding takes (0 for an unset entry).
cl_uint bindingArgumentCount(const Binding& binding);

// Sets the arguments of `binding` on `kernel` from `firstArgument` on; returns the index of the
// next argument. Throws mtl::Error.
cl_uint setBindingArguments(cl_kernel kernel, cl_uint firstArgument, const Binding& binding);

// The source compiled in front of every kernel library (Kernels/Prelude.cl).
const char* kernelPrelude();

}  // namespace mtl
