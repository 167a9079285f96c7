#pragma once
// The matrix-product primitive, enqueued in order like any dispatch:
//
//   C[b] = epilogue(A[b] x B[b]^T)       for b in 0..batch-1
//   A: M x K activations (f32, bf16 or int8), row stride leftRowStride elements (default K)
//   B: N x K weights, one row per output column (f32, bf16 or int8), row stride (default K)
//   C: M x N result (f32, bf16, or int32 for a plain int8 product), row stride (default N)
//   epilogue, in this order: x rowScales[m] x columnScales[n] (int8 only), + bias[n] (f32),
//     activation (GELU with the tanh approximation, or SiLU), x scale, + residual (laid out
//     and typed like C). The residual may be C itself (an in-place residual add).
//   Batches: each operand's batch stride is in elements (default: one packed matrix after
//   another; 0 given explicitly for B shares one weight matrix across the batch). Attention
//   heads that are interleaved within rows are one call: batch stride D, row stride H x D.
//
// Arithmetic: with bf16 weights the activations are rounded to bf16 (round to nearest even,
// no pass at all when they are bf16 already) and products are summed in f32; int8 products are
// summed exactly in int32. Byte offsets must be multiples of the element size.
//
// Shapes are given when a product is encoded (one plan per shape, made once and cached) or,
// for the older fixed-shape use, in the descriptor. With `constantWeights`, B is packed into the
// native library's blocked layout once per weight buffer, at its first use in queue order, and
// kept while the buffer lives (keyed by the buffer's serial, offset and shape): B's contents must
// not change afterwards.
//
// On a CPU device with native kernels the product runs as a native kernel calling oneDNN over
// the buffers' memory; on other devices (or when asked) as an OpenCL kernel of the layer, which
// computes the same products (f32 or bf16 weights; int8 is native only).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Metal/Primitive.h"

namespace mtl {

class ComputeCommandEncoder;
class ComputePipelineState;
class Device;

enum class MatrixElementType { float32, bfloat16, int8, int32 };
const char* toString(MatrixElementType type);
uint64_t elementSize(MatrixElementType type);

enum class MatrixActivation { none, geluTanh, silu };

enum class PrimitiveImplementation {
  automatic,  // native where the device runs native kernels, else the kernel
  native,     // oneDNN in a native kernel (CPU devices only)
  kernel,     // the layer's OpenCL kernel
};

struct MatrixMultiplicationDescriptor {
  // A fixed shape for encode(encoder, left, right, bias, result); 0 when shapes come with
  // each encode call.
  uint64_t rows = 0;             // M
  uint64_t columns = 0;          // N
  uint64_t interiorColumns = 0;  // K
  MatrixElementType weightType = MatrixElementType::float32;
  bool hasBias = false;
  uint64_t leftRowStride = 0;    // 0: K
  uint64_t rightRowStride = 0;   // 0: K
  uint64_t resultRowStride = 0;  // 0: N
  PrimitiveImplementation implementation = PrimitiveImplementation::automatic;

  MatrixElementType leftType = MatrixElementType::float32;
  MatrixElementType resultType = MatrixElementType::float32;
  MatrixActivation activation = MatrixActivation::none;
  float scale = 1.0f;
  bool hasResidual = false;
  // int8 products only: f32 scales per row of A (M per call) and per row of B (N).
  bool hasRowScales = false;
  bool hasColumnScales = false;
  bool constantWeights = false;
};

// The sizes of one encoded product. Strides are in elements; 0 picks the packed default.
struct MatrixShape {
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t interiorColumns = 0;
  uint64_t batch = 1;
  uint64_t leftRowStride = 0;
  uint64_t rightRowStride = 0;
  uint64_t resultRowStride = 0;
  std::optional<uint64_t> leftBatchStride = std::nullopt;
  std::optional<uint64_t> rightBatchStride = std::nullopt;
  std::optional<uint64_t> resultBatchStride = std::nullopt;
  bool operator==(const MatrixShape&) const = default;
  bool operator<(const MatrixShape& other) const;
};

struct MatrixOperands {
  BufferBinding left;
  BufferBinding right;
  BufferBinding result;
  std::optional<BufferBinding> bias = std::nullopt;
  std::optional<BufferBinding> residual = std::nullopt;
  std::optional<BufferBinding> rowScales = std::nullopt;
  std::optional<BufferBinding> columnScales = std::nullopt;
};

class MatrixMultiplication : public std::enable_shared_from_this<MatrixMultiplication> {
 public:
  // Checks the descriptor (and, when it has one, prepares its fixed shape). Throws mtl::Error
  // for sizes below 1, strides below the row length, types or an epilogue the implementation
  // cannot run, or an implementation the device cannot run.
  static std::shared_ptr<MatrixMultiplication> make(std::shared_ptr<Device> device,
                                                    const MatrixMultiplicationDescriptor& descriptor);
  ~MatrixMultiplication();

  // The descriptor with its fixed shape's strides filled in.
  const MatrixMultiplicationDescriptor& descriptor() const { return descriptor_; }
  bool runsNatively() const { return native_; }

  // The plan for `shape` with `operands`, checked: every buffer large enough for its matrices
  // at its offset, offsets multiples of the element size, the operands the descriptor names
  // (and no others), a writable C. Throws mtl::Error.
  PrimitiveInvocation invocation(const MatrixShape& shape, MatrixOperands operands) const;
  // Records the product into `encoder` (invocation + encodePrimitive).
  void encode(ComputeCommandEncoder& encoder, const MatrixShape& shape, MatrixOperands operands) const;
  // The fixed-shape form: the descriptor's shape, no residual or scales.
  void encode(ComputeCommandEncoder& encoder, BufferBinding left, BufferBinding right,
              std::optional<BufferBinding> bias, BufferBinding result) const;

  // Plans made so far (one per distinct shape).
  size_t planCount() const;
  // Weight matrices currently packed for this device's products (all products share them).
  static size_t packedWeightCount();

  class Plan;

 private:
  MatrixMultiplication(std::shared_ptr<Device> device, const MatrixMultiplicationDescriptor& descriptor);
  std::shared_ptr<const Plan> plan(const MatrixShape& shape, bool residualIsResult = false) const;

  std::shared_ptr<Device> device_;
  MatrixMultiplicationDescriptor descriptor_;
  bool native_ = false;
  std::shared_ptr<ComputePipelineState> pipeline_;
  mutable std::mutex plansLock_;
  // By shape, and whether the residual is C itself (accumulated in place).
  mutable std::map<std::pair<MatrixShape, bool>, std::shared_ptr<const Plan>> plans_;
};

}  // namespace mtl
