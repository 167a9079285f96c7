#include "Platform/Metal/Tensor.h"

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace mtl {

namespace {

[[noreturn]] void refuse(const char* call, const std::string& reason) {
  throw Error::layer(ErrorCode::invalidArgument, call, reason);
}

uint64_t checkedMultiply(uint64_t a, uint64_t b, const char* call) {
  uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) refuse(call, "tensor size overflows 64 bits");
  return result;
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const char* call) {
  uint64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) refuse(call, "tensor size overflows 64 bits");
  return result;
}

uint32_t requireBits(TensorDataType type, const char* call) {
  auto bits = bitsPerElement(type);
  if (!bits) refuse(call, "unknown tensor data type " + std::to_string(static_cast<uint32_t>(type)));
  return *bits;
}

void requirePositive(const TensorExtents& dimensions, const char* call) {
  if (dimensions.rank() == 0) refuse(call, "a tensor needs at least one dimension");
  for (int64_t value : dimensions.values()) {
    if (value < 1) refuse(call, "tensor dimensions must be at least 1");
  }
}

TensorExtents packedStrides(const TensorExtents& dimensions, const char* call) {
  std::vector<int64_t> strides;
  uint64_t stride = 1;
  for (int64_t value : dimensions.values()) {
    strides.push_back(static_cast<int64_t>(stride));
    stride = checkedMultiply(stride, static_cast<uint64_t>(value), call);
    if (stride > static_cast<uint64_t>(INT64_MAX)) refuse(call, "tensor size overflows 64 bits");
  }
  return *TensorExtents::make(strides);
}

// Bytes from the first element to one past the last: ceil((maxIndex + 1) * bits / 8).
uint64_t spanBytes(const TensorExtents& dimensions, const TensorExtents& strides, uint32_t bits, const char* call) {
  uint64_t lastIndex = 0;
  for (size_t i = 0; i < dimensions.rank(); ++i) {
    lastIndex = checkedAdd(lastIndex,
                           checkedMultiply(static_cast<uint64_t>(dimensions[i] - 1), static_cast<uint64_t>(strides[i]), call),
                           call);
  }
  uint64_t bitsTotal = checkedMultiply(checkedAdd(lastIndex, 1, call), bits, call);
  return (bitsTotal + 7) / 8;
}

// The scale plane, when the descriptor asks for one: checked, with its number of scale bytes.
std::optional<std::pair<AuxiliaryPlaneDescriptor, uint64_t>> scalePlane(const TensorDescriptor& descriptor,
                                                                       uint32_t dataBits, const char* call) {
  if (descriptor.auxiliaryPlanes.empty()) return std::nullopt;
  if (descriptor.auxiliaryPlanes.size() != 1 || descriptor.auxiliaryPlanes.begin()->first != 1) {
    refuse(call, "the only auxiliary plane is plane 1 (block scales)");
  }
  const auto& plane = descriptor.auxiliaryPlanes.begin()->second;
  if (plane.dataType != TensorDataType::ue8m0) refuse(call, "block scales must be of type ue8m0 (145)");
  if (dataBits > 8) refuse(call, "block scales need a data type of at most 8 bits");
  if (plane.blockFactors.rank() != descriptor.dimensions.rank()) {
    refuse(call, "block factors must name every dimension");
  }
  uint64_t count = 1;
  for (size_t i = 0; i < plane.blockFactors.rank(); ++i) {
    int64_t factor = plane.blockFactors[i];
    if (factor < 1) refuse(call, "block factors must be at least 1");
    uint64_t blocks = (static_cast<uint64_t>(descriptor.dimensions[i]) + static_cast<uint64_t>(factor) - 1) /
                      static_cast<uint64_t>(factor);
    count = checkedMultiply(count, blocks, call);
  }
  return std::make_pair(plane, count);
}

}  // namespace

std::optional<uint32_t> bitsPerElement(TensorDataType type) {
  switch (type) {
    case TensorDataType::float32:
    case TensorDataType::int32:
    case TensorDataType::uint32: return 32;
    case TensorDataType::float16:
    case TensorDataType::bfloat16:
    case TensorDataType::int16:
    case TensorDataType::uint16: return 16;
    case TensorDataType::int8:
    case TensorDataType::uint8:
    case TensorDataType::fp8E5M2:
    case TensorDataType::fp8E4M3:
    case TensorDataType::ue8m0: return 8;
    case TensorDataType::int4:
    case TensorDataType::uint4:
    case TensorDataType::fp4E2M1: return 4;
    case TensorDataType::int2:
    case TensorDataType::uint2: return 2;
  }
  return std::nullopt;
}

std::optional<TensorExtents> TensorExtents::make(std::span<const int64_t> values) {
  if (values.empty() || values.size() > kMaxRank) return std::nullopt;
  TensorExtents extents;
  for (int64_t value : values) {
    if (value < 0) return std::nullopt;
    extents.values_.push_back(value);
  }
  return extents;
}

Tensor::Tensor(TensorDescriptor descriptor, TensorExtents strides, Plane data, std::optional<Plane> scales)
    : descriptor_(std::move(descriptor)), strides_(std::move(strides)), data_(std::move(data)), scales_(std::move(scales)) {}

std::optional<TensorExtents> Tensor::scaleBlockFactors() const {
  if (!scales_) return std::nullopt;
  return descriptor_.auxiliaryPlanes.at(1).blockFactors;
}

std::shared_ptr<Tensor> Device::makeTensor(const TensorDescriptor& descriptor) {
  const char* call = "makeTensor";
  requirePositive(descriptor.dimensions, call);
  uint32_t bits = requireBits(descriptor.dataType, call);
  if (descriptor.strides) refuse(call, "a tensor with its own storage is packed; strides belong to views");
  auto strides = packedStrides(descriptor.dimensions, call);
  auto scales = scalePlane(descriptor, bits, call);
  auto dataBuffer = makeBuffer(spanBytes(descriptor.dimensions, strides, bits, call));
  std::optional<Tensor::Plane> scalePlaneMemory;
  if (scales) scalePlaneMemory = Tensor::Plane{makeBuffer(scales->second), 0};
  return std::make_shared<Tensor>(descriptor, strides, Tensor::Plane{std::move(dataBuffer), 0},
                                  std::move(scalePlaneMemory));
}

std::shared_ptr<Tensor> Device::makeTensor(const TensorDescriptor& descriptor,
                                           const std::vector<TensorAttachment>& attachments) {
  const char* call = "makeTensor";
  requirePositive(descriptor.dimensions, call);
  uint32_t bits = requireBits(descriptor.dataType, call);
  TensorExtents strides = descriptor.strides ? *descriptor.strides : packedStrides(descriptor.dimensions, call);
  if (strides.rank() != descriptor.dimensions.rank()) refuse(call, "strides must name every dimension");
  auto scales = scalePlane(descriptor, bits, call);

  const TensorAttachment* data = nullptr;
  const TensorAttachment* scaleMemory = nullptr;
  for (const auto& attachment : attachments) {
    const TensorAttachment** slot = attachment.plane == 0 ? &data : attachment.plane == 1 ? &scaleMemory : nullptr;
    if (slot == nullptr || *slot != nullptr || !attachment.buffer) {
      refuse(call, "attachments must give plane 0 and, with block scales, plane 1, each once with a buffer");
    }
    *slot = &attachment;
  }
  if (data == nullptr) refuse(call, "a tensor view needs its data buffer (plane 0)");
  if (scales.has_value() != (scaleMemory != nullptr)) refuse(call, "a scale plane needs both its descriptor and its buffer");

  auto fits = [&](const TensorAttachment& attachment, uint64_t bytes, const char* what) {
    uint64_t length = attachment.buffer->length();
    if (attachment.offset > length || length - attachment.offset < bytes) {
      refuse(call, std::string(what) + " needs " + std::to_string(bytes) + " bytes at offset " +
                       std::to_string(attachment.offset) + " of a " + std::to_string(length) + "-byte buffer");
    }
  };
  fits(*data, spanBytes(descriptor.dimensions, strides, bits, call), "the tensor's data");
  std::optional<Tensor::Plane> scalePlaneMemory;
  if (scales) {
    fits(*scaleMemory, scales->second, "the tensor's scales");
    scalePlaneMemory = Tensor::Plane{scaleMemory->buffer, scaleMemory->offset};
  }
  return std::make_shared<Tensor>(descriptor, strides, Tensor::Plane{data->buffer, data->offset},
                                  std::move(scalePlaneMemory));
}

}  // namespace mtl
