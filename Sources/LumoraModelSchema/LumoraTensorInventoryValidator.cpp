#include "LumoraModelSchema/LumoraTensorInventoryValidator.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "SafeTensorsKit/TextKey.h"

namespace LumoraModelSchema {

using E = LumoraTensorInventoryError;

LumoraTensorInventoryReport LumoraTensorInventoryValidator::validate(
    std::span<const SafeTensorsKit::SafeTensorDescriptor> inventory,
    std::span<const LumoraTensorSpecification> specifications) {
  std::unordered_map<std::string, const LumoraTensorSpecification*> byName;
  byName.reserve(specifications.size());
  for (const auto& spec : specifications) byName.emplace(SafeTensorsKit::textKey(spec.name), &spec);

  LumoraTensorInventoryReport report;
  std::unordered_set<std::string> seen;
  for (const auto& descriptor : inventory) {
    const std::string key = SafeTensorsKit::textKey(descriptor.name);
    if (!seen.insert(key).second) throw E::duplicateTensor(descriptor.name);
    auto it = byName.find(key);
    if (it == byName.end()) throw E::unknownTensor(descriptor.name);
    const LumoraTensorSpecification& spec = *it->second;
    if (descriptor.dtype != spec.dtype) throw E::wrongDType(descriptor.name, spec.dtype, descriptor.dtype);
    if (descriptor.shape != spec.shape) throw E::wrongShape(descriptor.name, spec.shape, descriptor.shape);
    std::uint64_t* bytes = nullptr;
    switch (spec.disposition) {
      case LumoraTensorDisposition::required:
        ++report.requiredTensorCount;
        bytes = &report.retainedByteCount;
        break;
      case LumoraTensorDisposition::optional:
        ++report.optionalTensorCount;
        bytes = &report.retainedByteCount;
        break;
      case LumoraTensorDisposition::excluded:
        ++report.excludedTensorCount;
        bytes = &report.excludedByteSavings;
        break;
    }
    if (__builtin_add_overflow(*bytes, descriptor.byteCount, bytes)) throw E::byteCountOverflow();
  }

  std::vector<std::string> missing;
  for (const auto& spec : specifications) {
    if (spec.disposition == LumoraTensorDisposition::required && seen.count(SafeTensorsKit::textKey(spec.name)) == 0) {
      missing.push_back(spec.name);
    }
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    throw E::missingRequiredTensors(std::move(missing));
  }
  return report;
}

}  // namespace LumoraModelSchema
