#pragma once
// The matrix-product primitive: C = A x B^T (+ bias), enqueued in order like any dispatch.
//   A: M x K fp32, row stride leftRowStride elements (default K)
//   B: N x K fp32 or bf16 (weights, one row per output column), row stride rightRowStride (K)
//   C: M x N fp32, row stride resultRowStride (N); bias: N fp32 added to every row.
// With bf16 weights the activations are rounded to bf16 (nearest even) and the products are
// summed in fp32: the arithmetic of bf16 matrix units. Byte offsets must be multiples of the
// element size.
//
// On a CPU device with native kernels the product runs as a native kernel calling oneDNN over
// the buffers' memory; on other devices (or when asked) as an OpenCL kernel of the layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Metal/Primitive.h"

namespace mtl {

class ComputeCommandEncoder;
class ComputePipelineState;
class Device;

enum class MatrixElementType { float32, bfloat16 };

enum class PrimitiveImplementation {
  automatic,  // native where the device runs native kernels, else the kernel
  native,     // oneDNN in a native kernel (CPU devices only)
  kernel,     // the layer's OpenCL kernel
};

struct MatrixMultiplicationDescriptor {
  uint64_t rows = 0;             // M
  uint64_t columns = 0;          // N
  uint64_t interiorColumns = 0;  // K
  MatrixElementType weightType = MatrixElementType::float32;
  bool hasBias = false;
  uint64_t leftRowStride = 0;    // 0: K
  uint64_t rightRowStride = 0;   // 0: K
  uint64_t resultRowStride = 0;  // 0: N
  PrimitiveImplementation implementation = PrimitiveImplementation::automatic;
};

class MatrixMultiplication : public Primitive, public std::enable_shared_from_this<MatrixMultiplication> {
 public:
  // Prepares the product (compiles its kernel or creates its oneDNN primitive). Throws
  // mtl::Error for sizes below 1, strides below the row length, or an implementation the
  // device cannot run.
  static std::shared_ptr<MatrixMultiplication> make(std::shared_ptr<Device> device,
                                                    const MatrixMultiplicationDescriptor& descriptor);
  ~MatrixMultiplication() override;

  // The descriptor with its strides filled in.
  const MatrixMultiplicationDescriptor& descriptor() const { return descriptor_; }
  bool runsNatively() const { return native_ != nullptr; }

  // Records the product into `encoder`. Throws mtl::Error when a buffer is too small for its
  // matrix at its offset, an offset is not a multiple of its element size, or C is read-only.
  void encode(ComputeCommandEncoder& encoder, BufferBinding left, BufferBinding right,
              std::optional<BufferBinding> bias, BufferBinding result) const;

  std::string name() const override;
  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override;

  struct Native;

 private:
  MatrixMultiplication(std::shared_ptr<Device> device, const MatrixMultiplicationDescriptor& descriptor);
  struct NativeArguments;
  // The native kernel's host function (its argument is the native argument block); it runs
  // the product on the layer's primitive thread.
  static void runNative(void* arguments);
  void runNativeOnPrimitiveThread(NativeArguments& arguments) const;

  std::shared_ptr<Device> device_;
  MatrixMultiplicationDescriptor descriptor_;
  std::unique_ptr<Native> native_;
  std::shared_ptr<ComputePipelineState> pipeline_;
};

}  // namespace mtl
