#pragma once
// Internal to the layer's primitives: the layer's own kernel library, operand checks, bf16
// rounding and the element-wise epilogue the native paths share with the kernels.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/Metal/Binding.h"

namespace mtl {

class Device;
class Library;
enum class MatrixActivation;

// The layer's kernels (matrix product, attention, convolution, normalisation), compiled once
// per device for the life of the process.
std::shared_ptr<Library> primitiveLibrary(const std::shared_ptr<Device>& device);

// Throws mtl::Error (invalidArgument) unless `binding` has a buffer of `device` holding
// `elements` elements of `size` bytes from its offset, and the offset is a multiple of `size`.
void checkOperand(const Device& device, const char* call, const BufferBinding& binding, const std::string& role,
                  uint64_t elements, uint64_t size);

inline uint16_t roundToBF16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x40);
  bits += 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

inline float widenBF16(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

float applyActivation(float value, MatrixActivation activation);

// Where an epilogue writes: f32 or bf16 elements, with an optional residual of the same type
// and layout added last.
struct EpilogueTarget {
  char* result;
  bool bf16;
  const char* residual;

  void store(uint64_t index, float value) const {
    if (bf16) {
      if (residual) value += widenBF16(reinterpret_cast<const uint16_t*>(residual)[index]);
      reinterpret_cast<uint16_t*>(result)[index] = roundToBF16(value);
    } else {
      if (residual) value += reinterpret_cast<const float*>(residual)[index];
      reinterpret_cast<float*>(result)[index] = value;
    }
  }
};

}  // namespace mtl
