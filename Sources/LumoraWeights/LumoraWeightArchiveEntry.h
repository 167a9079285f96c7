#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightTensorDescriptor.h"

namespace LumoraWeights {

// One index entry of a weight archive, exactly as the file states it.
struct LumoraWeightArchiveEntry {
  std::string name;
  SafeTensorsKit::SafeTensorDType sourceDType = SafeTensorsKit::SafeTensorDType::f32;
  std::vector<std::int64_t> shape;
  std::uint64_t payloadOffset = 0;
  std::uint64_t payloadLength = 0;
  LumoraWeightStorageEncoding storageEncoding = LumoraWeightStorageEncoding::raw;
  std::vector<std::int64_t> originalDimensions;
  std::uint32_t alignment = 1;
  std::optional<LumoraWeightQuantization> quantization;

  bool operator==(const LumoraWeightArchiveEntry&) const = default;
};

}  // namespace LumoraWeights
