#pragma once
// The normalisation primitive over rows of `columns` values (f32, or bf16 as ushort), in one
// of three kinds:
//
//   rms:   y = x / sqrt(mean(x^2) + epsilon) x weight
//   layer: y = (x - mean(x)) / sqrt(variance(x) + epsilon) x weight + bias
//   group: as layer, with the statistics of a whole group of channels over every row of an image
//   then the optional activation (SiLU, or GELU with the tanh approximation).
//
// The columns split into `groups` equal groups (columns % groups == 0):
//   - rms and layer: the statistics are those of one group of one row (one group: the whole
//     row; a group per attention head: the query/key norms). Weight and bias hold
//     columns / groups values, the same for every group.
//   - group: an image is `rows` rows (pixels, NHWC) of `columns` channels, and the statistics
//     are those of one group's channels over all of the image's rows. Weight and bias hold one
//     value per channel (`columns`).
// Images (batch entries) follow one another: row r of image b is at (b x rows + r) x row stride.
// Weight and bias are optional (the weight defaults to 1, the bias to 0; rms takes no bias),
// stored as `parameterType` (f32 or bf16). The variance is that of the deviations from the
// mean (two passes, not E[x^2] - E[x]^2). Sums are in f32 within a row, across rows in f64; a
// bf16 output is rounded to nearest even. The output may be the input itself (same offset and
// row stride).
//
// On a CPU device with native kernels it runs natively (vectorised loops on the primitive
// thread's pool); elsewhere as an OpenCL kernel of the layer (one work-group per statistic).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/Primitive.h"

namespace mtl {

class ComputeCommandEncoder;
class ComputePipelineState;
class Device;

enum class NormalizationKind { rms, layer, group };
const char* toString(NormalizationKind kind);

struct NormalizationDescriptor {
  NormalizationKind kind = NormalizationKind::rms;
  MatrixElementType elementType = MatrixElementType::bfloat16;    // f32 or bf16, input and output
  MatrixElementType parameterType = MatrixElementType::float32;   // f32 or bf16 weight and bias
  bool hasWeight = true;
  bool hasBias = false;
  MatrixActivation activation = MatrixActivation::none;
  PrimitiveImplementation implementation = PrimitiveImplementation::automatic;
};

struct NormalizationShape {
  uint64_t batch = 1;
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t groups = 1;
  uint64_t inputRowStride = 0;   // elements; 0: columns
  uint64_t outputRowStride = 0;  // elements; 0: columns
  float epsilon = 1e-6f;
  bool operator==(const NormalizationShape&) const = default;
  bool operator<(const NormalizationShape& other) const;
};

struct NormalizationOperands {
  BufferBinding input;
  BufferBinding output;
  std::optional<BufferBinding> weight = std::nullopt;
  std::optional<BufferBinding> bias = std::nullopt;
};

class Normalization : public std::enable_shared_from_this<Normalization> {
 public:
  // Throws mtl::Error for types other than f32/bf16, a bias on rms, or an implementation the
  // device cannot run.
  static std::shared_ptr<Normalization> make(std::shared_ptr<Device> device, const NormalizationDescriptor& descriptor);
  ~Normalization();

  const NormalizationDescriptor& descriptor() const { return descriptor_; }
  bool runsNatively() const { return native_; }
  // The plan for `shape` over `operands`, checked (sizes at least 1, columns a multiple of the
  // groups, strides at least a row, a finite epsilon not below 0, buffers large enough,
  // offsets multiples of the element size, weight and bias exactly as the descriptor says, a
  // writable output). Throws mtl::Error.
  PrimitiveInvocation invocation(const NormalizationShape& shape, NormalizationOperands operands) const;
  void encode(ComputeCommandEncoder& encoder, const NormalizationShape& shape, NormalizationOperands operands) const;

  class Plan;

 private:
  Normalization(std::shared_ptr<Device> device, const NormalizationDescriptor& descriptor);

  std::shared_ptr<Device> device_;
  NormalizationDescriptor descriptor_;
  bool native_ = false;
  std::shared_ptr<ComputePipelineState> pipeline_;
  mutable std::mutex plansLock_;
  mutable std::map<NormalizationShape, std::shared_ptr<const Plan>> plans_;
};

}  // namespace mtl
