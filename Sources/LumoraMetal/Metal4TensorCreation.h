#pragma once
// Making tensors on a device: one that owns its storage (with the shape rules of the low-bit
// types enforced) and a view over existing buffers with explicit strides (trusted as given).
// Either may carry a plane of block scales (type ue8m0, auxiliary plane 1). Every failure is
// Metal4RuntimeError::resourceCreationFailed for the resource kind tensor. The runtime's
// makeTensor calls these with its device.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Metal/Tensor.h"

namespace mtl {
class Buffer;
class Device;
}  // namespace mtl

namespace LumoraMetal {

class Metal4TensorCreation {
 public:
  // Raw values of the low-bit data types (not 146 or 147).
  static bool isLowBit(mtl::TensorDataType type);

  // Dimensions innermost first; scale block factors, when given, must be [32, 1, ...].
  static std::shared_ptr<mtl::Tensor> makeTensor(mtl::Device& device, const std::vector<int64_t>& dimensions,
                                                 mtl::TensorDataType dataType,
                                                 const std::optional<std::vector<int64_t>>& scaleBlockFactors);

  static std::shared_ptr<mtl::Tensor> makeTensor(mtl::Device& device, const std::vector<int64_t>& dimensions,
                                                 const std::vector<int64_t>& strides, mtl::TensorDataType dataType,
                                                 std::shared_ptr<mtl::Buffer> buffer, int64_t offset,
                                                 const std::optional<std::vector<int64_t>>& scaleBlockFactors,
                                                 std::shared_ptr<mtl::Buffer> scaleBuffer, int64_t scaleOffset);
};

}  // namespace LumoraMetal
