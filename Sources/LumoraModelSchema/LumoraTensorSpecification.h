#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/RawEnum.h"
#include "SafeTensorsKit/SafeTensorDType.h"

namespace LumoraModelSchema {

// What the inventory validator does with a tensor of the schema.
enum class LumoraTensorDisposition {
  required,  // must be present; counted and its bytes retained
  optional,  // may be absent; when present counted and retained
  excluded,  // may be present; counted and its bytes reported as savings (never loaded)
};
LUMORA_RAW_ENUM(LumoraTensorDisposition, {LumoraTensorDisposition::required, "required"},
                {LumoraTensorDisposition::optional, "optional"}, {LumoraTensorDisposition::excluded, "excluded"})

// Exact raw values only ("Required" gives no value).
inline std::optional<LumoraTensorDisposition> tensorDispositionFromRawValue(std::string_view raw) {
  return Platform::Json::fromRawValue<LumoraTensorDisposition>(raw);
}

struct LumoraTensorSpecification {
  std::string name;
  SafeTensorsKit::SafeTensorDType dtype = SafeTensorsKit::SafeTensorDType::bf16;
  std::vector<std::int64_t> shape;
  LumoraTensorDisposition disposition = LumoraTensorDisposition::required;
  bool operator==(const LumoraTensorSpecification&) const = default;
};

struct LumoraTensorInventoryReport {
  std::int64_t requiredTensorCount = 0;
  std::int64_t optionalTensorCount = 0;
  std::int64_t excludedTensorCount = 0;
  std::uint64_t retainedByteCount = 0;
  std::uint64_t excludedByteSavings = 0;

  std::int64_t totalTensorCount() const { return requiredTensorCount + optionalTensorCount + excludedTensorCount; }
  bool operator==(const LumoraTensorInventoryReport&) const = default;
};

}  // namespace LumoraModelSchema
