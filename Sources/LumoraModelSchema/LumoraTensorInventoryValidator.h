#pragma once
#include <span>
#include <vector>

#include "LumoraModelSchema/LumoraTensorInventoryError.h"
#include "LumoraModelSchema/LumoraTensorSpecification.h"
#include "SafeTensorsKit/SafeTensorDescriptor.h"

namespace LumoraModelSchema {

// Compares a weight file's tensors with a schema. Stateless.
struct LumoraTensorInventoryValidator {
  // Walks `inventory` in its order; the first bad descriptor decides the error (duplicate,
  // unknown, dtype, shape, byte overflow), then missing required tensors are reported, sorted.
  // Throws `LumoraTensorInventoryError`.
  static LumoraTensorInventoryReport validate(std::span<const SafeTensorsKit::SafeTensorDescriptor> inventory,
                                              std::span<const LumoraTensorSpecification> specifications);
};

}  // namespace LumoraModelSchema
