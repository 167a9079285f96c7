#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightStorageEncoding.h"
#include "SafeTensorsKit/SafeTensorDType.h"

namespace LumoraWeights {

struct LumoraWeightQuantization {
  std::uint32_t groupSize = 0;
  SafeTensorsKit::SafeTensorDType scaleDType = SafeTensorsKit::SafeTensorDType::f16;
  // The column count after padding the last original dimension up to a multiple of groupSize.
  std::uint64_t paddedColumns = 0;
  bool operator==(const LumoraWeightQuantization&) const = default;
};

// What a tensor is, without its place in a file.
struct LumoraWeightTensorDescriptor {
  std::string name;
  SafeTensorsKit::SafeTensorDType sourceDType = SafeTensorsKit::SafeTensorDType::f32;
  std::vector<std::int64_t> shape;
  std::uint64_t payloadLength = 0;
  LumoraWeightStorageEncoding storageEncoding = LumoraWeightStorageEncoding::raw;
  // The logical dimensions before packing.
  std::vector<std::int64_t> originalDimensions;
  // Absent: the archive's default applies.
  std::optional<std::uint32_t> alignment;
  std::optional<LumoraWeightQuantization> quantization;

  LumoraWeightTensorDescriptor() = default;
  // `originalDimensions` defaults to `shape`.
  LumoraWeightTensorDescriptor(std::string name, SafeTensorsKit::SafeTensorDType sourceDType,
                               std::vector<std::int64_t> shape, std::uint64_t payloadLength,
                               LumoraWeightStorageEncoding storageEncoding,
                               std::optional<std::vector<std::int64_t>> originalDimensions = std::nullopt,
                               std::optional<std::uint32_t> alignment = std::nullopt,
                               std::optional<LumoraWeightQuantization> quantization = std::nullopt);

  struct Validated {
    std::string nameBytes;  // the name's UTF-8 bytes
    std::uint32_t alignment;
  };
  // Checks name (not empty, no NUL, at most 2^32 - 1 bytes, UTF-8), rank, dimensions, the
  // encoding's length or quantisation rules and the resolved alignment, in that order.
  // Throws `LumoraWeightArchiveError`.
  Validated validate(std::uint32_t defaultAlignment) const;

  bool operator==(const LumoraWeightTensorDescriptor&) const = default;
};

}  // namespace LumoraWeights
