#pragma once
#include <functional>
#include <string>

#include "Platform/Foundation/UUID.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

// The identity of a stored result. Always coded as {"rawValue": "<UUID>"}, never as a bare string.
struct RenderRecordID {
  Platform::UUID rawValue;

  static RenderRecordID fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const RenderRecordID&) const = default;
};

// The file-system path of one stored picture. Coded as the bare string.
struct OutputAssetReference {
  std::string rawValue;

  static OutputAssetReference fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const OutputAssetReference&) const = default;
};

}  // namespace LumoraDomain

template <>
struct std::hash<LumoraDomain::RenderRecordID> {
  std::size_t operator()(const LumoraDomain::RenderRecordID& id) const noexcept {
    return std::hash<Platform::UUID>{}(id.rawValue);
  }
};
