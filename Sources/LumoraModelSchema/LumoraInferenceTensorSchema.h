#pragma once
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "LumoraModelSchema/LumoraTensorInventoryValidator.h"
#include "LumoraModelSchema/LumoraTensorSpecification.h"

namespace LumoraModelSchema {

// The interface of a tensor schema. A schema derives from this with itself as the argument and
// provides `static const std::vector<LumoraTensorSpecification>& tensorSpecifications()` (a
// fixed order, unique names); the members below are built on it.
template <class Schema>
struct LumoraInferenceTensorSchema {
  // The `required` specifications, in list order.
  static std::vector<LumoraTensorSpecification> requiredTensorSpecifications() {
    std::vector<LumoraTensorSpecification> out;
    for (const auto& spec : Schema::tensorSpecifications()) {
      if (spec.disposition == LumoraTensorDisposition::required) out.push_back(spec);
    }
    return out;
  }

  static std::optional<LumoraTensorSpecification> specification(std::string_view name) {
    for (const auto& spec : Schema::tensorSpecifications()) {
      if (spec.name == name) return spec;
    }
    return std::nullopt;
  }

  static std::optional<LumoraTensorDisposition> disposition(std::string_view tensorName) {
    auto spec = specification(tensorName);
    if (!spec) return std::nullopt;
    return spec->disposition;
  }

  static LumoraTensorInventoryReport validateInventory(std::span<const SafeTensorsKit::SafeTensorDescriptor> inventory) {
    return LumoraTensorInventoryValidator::validate(inventory, Schema::tensorSpecifications());
  }
};

}  // namespace LumoraModelSchema
