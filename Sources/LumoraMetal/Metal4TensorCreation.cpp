#include "LumoraMetal/Metal4TensorCreation.h"

#include <algorithm>

#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

namespace {

Metal4RuntimeError failure(std::string message) {
  return Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::tensor, std::nullopt, std::nullopt,
                                                    std::move(message));
}

Metal4RuntimeError platformFailure(const mtl::Error& error) {
  return Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::tensor, error.domain(), error.code(),
                                                    error.description());
}

// Makes the tensor, turning the layer's refusal into the runtime's error.
template <class Make>
std::shared_ptr<mtl::Tensor> create(Make make) {
  try {
    return make();
  } catch (const mtl::Error& error) {
    throw platformFailure(error);
  }
}

constexpr uint32_t kScalePlane = 1;

}  // namespace

bool Metal4TensorCreation::isLowBit(mtl::TensorDataType type) {
  switch (static_cast<uint32_t>(type)) {
    case 141:
    case 142:
    case 143:
    case 144:
    case 145:
    case 148:
    case 149:
    case 150: return true;
    default: return false;
  }
}

std::shared_ptr<mtl::Tensor> Metal4TensorCreation::makeTensor(mtl::Device& device, const std::vector<int64_t>& dimensions,
                                                              mtl::TensorDataType dataType,
                                                              const std::optional<std::vector<int64_t>>& scaleBlockFactors) {
  if (dimensions.empty() || std::any_of(dimensions.begin(), dimensions.end(), [](int64_t d) { return d < 1; })) {
    throw failure("invalid dimensions");
  }
  if (scaleBlockFactors) {
    const auto& factors = *scaleBlockFactors;
    bool valid = factors.size() == dimensions.size() && factors[0] == 32 &&
                 std::all_of(factors.begin() + 1, factors.end(), [](int64_t f) { return f == 1; }) &&
                 dimensions[0] % 32 == 0;
    if (!valid) throw failure("invalid scale block factors");
  }
  if (isLowBit(dataType)) {
    if (dimensions[0] % 32 != 0) throw failure("low-bit tensor first dimension must be a multiple of 32");
  } else if (scaleBlockFactors) {
    throw failure("scale planes require a one-byte-or-smaller data type");
  }
  auto extents = mtl::TensorExtents::make(dimensions);
  if (!extents) throw failure("invalid dimensions");
  mtl::TensorDescriptor descriptor;
  descriptor.dimensions = *extents;
  descriptor.dataType = dataType;
  descriptor.usage = mtl::TensorUsage::compute;
  if (scaleBlockFactors) {
    auto factors = mtl::TensorExtents::make(*scaleBlockFactors);
    if (!factors) throw failure("invalid scale block factors");
    descriptor.auxiliaryPlanes[kScalePlane] = {mtl::TensorDataType::ue8m0, *factors};
  }
  return create([&] { return device.makeTensor(descriptor); });
}

std::shared_ptr<mtl::Tensor> Metal4TensorCreation::makeTensor(mtl::Device& device, const std::vector<int64_t>& dimensions,
                                                              const std::vector<int64_t>& strides,
                                                              mtl::TensorDataType dataType,
                                                              std::shared_ptr<mtl::Buffer> buffer, int64_t offset,
                                                              const std::optional<std::vector<int64_t>>& scaleBlockFactors,
                                                              std::shared_ptr<mtl::Buffer> scaleBuffer,
                                                              int64_t scaleOffset) {
  auto extents = mtl::TensorExtents::make(dimensions);
  auto strideExtents = mtl::TensorExtents::make(strides);
  if (dimensions.size() != strides.size() || !extents || !strideExtents) throw failure("invalid dimensions or strides");
  mtl::TensorDescriptor descriptor;
  descriptor.dimensions = *extents;
  descriptor.strides = *strideExtents;
  descriptor.dataType = dataType;
  descriptor.usage = mtl::TensorUsage::compute;
  // Negative offsets cannot address a buffer; the platform refuses them like any bad range.
  auto platformOffset = [](int64_t value) {
    if (value < 0) {
      throw platformFailure(mtl::Error::layer(mtl::ErrorCode::invalidArgument, "makeTensor",
                                              "buffer offset " + std::to_string(value) + " is negative"));
    }
    return static_cast<uint64_t>(value);
  };
  std::vector<mtl::TensorAttachment> attachments{{0, std::move(buffer), platformOffset(offset)}};
  if (scaleBlockFactors) {
    auto factors = mtl::TensorExtents::make(*scaleBlockFactors);
    if (!scaleBuffer || !factors) throw failure("scale plane requires buffer and block factors");
    descriptor.auxiliaryPlanes[kScalePlane] = {mtl::TensorDataType::ue8m0, *factors};
    attachments.push_back({static_cast<int>(kScalePlane), std::move(scaleBuffer), platformOffset(scaleOffset)});
  }
  return create([&] { return device.makeTensor(descriptor, attachments); });
}

}  // namespace LumoraMetal
