#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "SafeTensorsKit/HalfOpenRange.h"
#include "SafeTensorsKit/SafeTensorDType.h"

namespace SafeTensorsKit {

// One tensor of a checked safetensors file.
struct SafeTensorDescriptor {
  std::string name;
  SafeTensorDType dtype = SafeTensorDType::f32;
  // Exactly as in the header; every dimension is at least 0.
  std::vector<std::int64_t> shape;
  // begin ..< end from "data_offsets", relative to the data section.
  HalfOpenRange<std::uint64_t> dataOffsets;
  // The same bytes as absolute file offsets.
  HalfOpenRange<std::int64_t> dataRange;
  // Product of `shape` (1 for a scalar, 0 when a dimension is 0).
  std::uint64_t elementCount = 0;
  // elementCount x element size; always end - begin.
  std::uint64_t byteCount = 0;

  bool operator==(const SafeTensorDescriptor&) const = default;
};

}  // namespace SafeTensorsKit
