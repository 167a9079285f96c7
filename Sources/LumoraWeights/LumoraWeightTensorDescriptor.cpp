#include "LumoraWeights/LumoraWeightTensorDescriptor.h"

#include <limits>

#include "LumoraWeights/LumoraWeightArchiveError.h"
#include "LumoraWeights/LumoraWeightArchiveFormat.h"
#include "SafeTensorsKit/TextKey.h"

namespace LumoraWeights {

using SafeTensorsKit::SafeTensorDType;

LumoraWeightTensorDescriptor::LumoraWeightTensorDescriptor(std::string name, SafeTensorDType sourceDType,
                                                           std::vector<std::int64_t> shape, std::uint64_t payloadLength,
                                                           LumoraWeightStorageEncoding storageEncoding,
                                                           std::optional<std::vector<std::int64_t>> originalDimensions,
                                                           std::optional<std::uint32_t> alignment,
                                                           std::optional<LumoraWeightQuantization> quantization)
    : name(std::move(name)),
      sourceDType(sourceDType),
      shape(shape),
      payloadLength(payloadLength),
      storageEncoding(storageEncoding),
      originalDimensions(originalDimensions ? std::move(*originalDimensions) : std::move(shape)),
      alignment(alignment),
      quantization(quantization) {}

namespace {

std::uint64_t checkedProduct(const std::string& name, const std::vector<std::int64_t>& dimensions) {
  std::uint64_t product = 1;
  for (std::int64_t d : dimensions) {
    if (d < 0) throw LumoraWeightArchiveError::invalidDimension(name, d);
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
      throw LumoraWeightArchiveError::integerOverflow();
    }
  }
  return product;
}

}  // namespace

LumoraWeightTensorDescriptor::Validated LumoraWeightTensorDescriptor::validate(std::uint32_t defaultAlignment) const {
  if (name.empty() || name.find('\0') != std::string::npos ||
      name.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw LumoraWeightArchiveError::invalidName(name);
  }
  // A name the reader would refuse must never be written.
  if (!SafeTensorsKit::isValidUTF8(name)) throw LumoraWeightArchiveError::invalidUTF8Name();
  if (shape.size() > LumoraWeightArchiveFormat::maximumRank || shape.size() != originalDimensions.size()) {
    throw LumoraWeightArchiveError::invalidRank(name, shape.size());
  }
  const std::uint64_t elementCount = checkedProduct(name, shape);
  checkedProduct(name, originalDimensions);

  if (storageEncoding == LumoraWeightStorageEncoding::raw) {
    if (quantization) throw LumoraWeightArchiveError::invalidQuantization(name);
    std::uint64_t byteCount = 0;
    if (__builtin_mul_overflow(elementCount, SafeTensorsKit::elementSize(sourceDType), &byteCount)) {
      throw LumoraWeightArchiveError::integerOverflow();
    }
    if (byteCount != payloadLength) throw LumoraWeightArchiveError::payloadLengthMismatch(name, byteCount, payloadLength);
  } else {
    if (!quantization || quantization->groupSize == 0 || shape.empty()) {
      throw LumoraWeightArchiveError::invalidQuantization(name);
    }
    const SafeTensorDType scale = quantization->scaleDType;
    const bool scaleAllowed = scale == SafeTensorDType::f16 || scale == SafeTensorDType::f32 ||
                              (scale == SafeTensorDType::u8 && storageEncoding == LumoraWeightStorageEncoding::nativeInt4UE8M0);
    if (!scaleAllowed) throw LumoraWeightArchiveError::invalidQuantization(name);
    const std::int64_t last = originalDimensions.back();
    if ((last > 0 && quantization->paddedColumns < static_cast<std::uint64_t>(last)) ||
        quantization->paddedColumns % quantization->groupSize != 0) {
      throw LumoraWeightArchiveError::invalidQuantization(name);
    }
  }

  const std::uint32_t resolved = alignment.value_or(defaultAlignment);
  if (!LumoraWeightArchiveFormat::isValidAlignment(resolved)) throw LumoraWeightArchiveError::invalidAlignment(resolved);
  return Validated{name, resolved};
}

}  // namespace LumoraWeights
