#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "SafeTensorsKit/SafeTensorDType.h"

namespace LumoraWeights {

// How an archive entry's payload is stored; the raw value is the file code.
enum class LumoraWeightStorageEncoding : std::uint16_t {
  raw = 1,              // the elements in their element type
  groupwiseInt8 = 2,    // 8-bit codes, then one scale per group of `groupSize` columns
  groupwiseInt4 = 3,    // 4-bit codes two to a byte, then the group scales
  unisvq2 = 4,          // a UniSVQ2 projection container
  nativeInt4UE8M0 = 5,  // 4-bit codes, then 8-bit exponent (E8M0) scales
};

inline constexpr std::array<LumoraWeightStorageEncoding, 5> allStorageEncodings = {
    LumoraWeightStorageEncoding::raw, LumoraWeightStorageEncoding::groupwiseInt8,
    LumoraWeightStorageEncoding::groupwiseInt4, LumoraWeightStorageEncoding::unisvq2,
    LumoraWeightStorageEncoding::nativeInt4UE8M0};

constexpr std::optional<LumoraWeightStorageEncoding> storageEncodingFromRawValue(std::uint16_t code) {
  if (code < 1 || code > 5) return std::nullopt;
  return static_cast<LumoraWeightStorageEncoding>(code);
}

// Element types are stored as their position in SafeTensorDType's case order plus one.
constexpr std::uint16_t archiveDTypeCode(SafeTensorsKit::SafeTensorDType type) {
  return static_cast<std::uint16_t>(static_cast<int>(type) + 1);
}
constexpr std::optional<SafeTensorsKit::SafeTensorDType> dtypeFromArchiveCode(std::uint16_t code) {
  if (code < 1 || code > 8) return std::nullopt;
  return SafeTensorsKit::allSafeTensorDTypes[code - 1u];
}

}  // namespace LumoraWeights
