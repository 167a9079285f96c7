#include "Platform/Metal/PrimitiveSupport.h"

#include <map>
#include <mutex>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/KernelSources.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/MatrixMultiplication.h"

namespace mtl {

std::shared_ptr<Library> primitiveLibrary(const std::shared_ptr<Device>& device) {
  static std::mutex lock;
  static auto* libraries = new std::map<uint64_t, std::shared_ptr<Library>>();
  std::lock_guard guard(lock);
  auto& library = (*libraries)[device->registryID()];
  if (!library) {
    CompileOptions options;
    options.mathMode = MathMode::safe;
    std::string source = std::string(kernels::matrixMultiplication) + "\n" + kernels::attention + "\n" +
                         kernels::convolution + "\n" + kernels::normalization;
    library = device->makeCompiler({"mtl.primitives", nullptr})->makeLibrary({"mtl.primitives", source, options});
  }
  return library;
}

void checkOperand(const Device& device, const char* call, const BufferBinding& binding, const std::string& role,
                  uint64_t elements, uint64_t size) {
  if (!binding.buffer) throw Error::layer(ErrorCode::invalidArgument, call, role + " has no buffer");
  if (binding.buffer->device().get() != &device) {
    throw Error::layer(ErrorCode::invalidArgument, call, role + " belongs to another device");
  }
  if (binding.offset % size != 0) {
    throw Error::layer(ErrorCode::invalidArgument, call,
                       role + " offset " + std::to_string(binding.offset) + " is not a multiple of " + std::to_string(size));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, size, &bytes)) {
    throw Error::layer(ErrorCode::invalidArgument, call, role + " is larger than memory");
  }
  uint64_t length = binding.buffer->length();
  if (binding.offset > length || length - binding.offset < bytes) {
    throw Error::layer(ErrorCode::invalidArgument, call,
                       role + " needs " + std::to_string(bytes) + " bytes at offset " + std::to_string(binding.offset) +
                           " of a " + std::to_string(length) + "-byte buffer");
  }
}

float applyActivation(float v, MatrixActivation activation) {
  switch (activation) {
    case MatrixActivation::none: return v;
    case MatrixActivation::geluTanh:
      return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    case MatrixActivation::silu: return v / (1.0f + std::exp(-v));
  }
  return v;
}

}  // namespace mtl
