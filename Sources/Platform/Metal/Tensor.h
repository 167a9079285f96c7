#pragma once
// Tensors: a descriptor (extents, strides, element type) over a data buffer, with an optional
// auxiliary plane of block scales. The layer stores and binds tensors; kernels decode their
// elements (low-bit types included) themselves.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mtl {

class Buffer;
class Device;

// Element types by raw value (Metal's tensor data type numbers).
enum class TensorDataType : uint32_t {
  float32 = 3,
  float16 = 16,
  int32 = 29,
  uint32 = 33,
  int16 = 37,
  uint16 = 41,
  int8 = 45,
  uint8 = 49,
  bfloat16 = 121,
  fp8E5M2 = 141,
  fp8E4M3 = 142,
  int4 = 143,
  uint4 = 144,
  ue8m0 = 145,  // unsigned power-of-two scale (block scales)
  fp4E2M1 = 148,
  uint2 = 149,
  int2 = 150,
};

// Bits per element, or no value for a raw value the layer does not know.
std::optional<uint32_t> bitsPerElement(TensorDataType type);

enum class TensorUsage : uint64_t { compute = 1 };

// Extents of 1 to kMaxRank dimensions, innermost first, each at least 0.
class TensorExtents {
 public:
  static constexpr size_t kMaxRank = 8;
  // No value when the rank is 0 or above kMaxRank, or a value is negative.
  static std::optional<TensorExtents> make(std::span<const int64_t> values);
  size_t rank() const { return values_.size(); }
  const std::vector<int64_t>& values() const { return values_; }
  int64_t operator[](size_t index) const { return values_[index]; }
  bool operator==(const TensorExtents&) const = default;

 private:
  std::vector<int64_t> values_;
};

struct AuxiliaryPlaneDescriptor {
  TensorDataType dataType = TensorDataType::ue8m0;
  // One scale per block: the block's extent along each dimension.
  TensorExtents blockFactors;
};

struct TensorDescriptor {
  TensorExtents dimensions;
  // Element strides per dimension; no value means packed, innermost first.
  std::optional<TensorExtents> strides;
  TensorDataType dataType = TensorDataType::float32;
  TensorUsage usage = TensorUsage::compute;
  // Auxiliary planes by plane index; the layer offers plane 1 (block scales) only.
  std::map<int, AuxiliaryPlaneDescriptor> auxiliaryPlanes;
};

// One plane's memory for a tensor view: plane 0 is the data, plane 1 the scales.
struct TensorAttachment {
  int plane = 0;
  std::shared_ptr<Buffer> buffer;
  uint64_t offset = 0;
};

class Tensor {
 public:
  struct Plane {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
  };

  Tensor(TensorDescriptor descriptor, TensorExtents strides, Plane data, std::optional<Plane> scales);

  const TensorExtents& dimensions() const { return descriptor_.dimensions; }
  // Element strides (packed strides when the descriptor gave none).
  const TensorExtents& strides() const { return strides_; }
  TensorDataType dataType() const { return descriptor_.dataType; }
  TensorUsage usage() const { return descriptor_.usage; }
  const TensorDescriptor& descriptor() const { return descriptor_; }
  const Plane& data() const { return data_; }
  // The scale plane and its block factors, when the tensor has one.
  const std::optional<Plane>& scales() const { return scales_; }
  std::optional<TensorExtents> scaleBlockFactors() const;
  int auxiliaryPlaneCount() const { return scales_ ? 1 : 0; }

 private:
  TensorDescriptor descriptor_;
  TensorExtents strides_;
  Plane data_;
  std::optional<Plane> scales_;
};

}  // namespace mtl
