#pragma once
// The identity of one generation or upscaling job. Lanes name their output files after the UUID's
// upper-case text. JSON: {"rawValue": "<UUID>"}; a missing key or a text that is no UUID fails.
#include <functional>

#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace LumoraPresentation {

struct StudioJobID {
  Platform::UUID rawValue;

  static StudioJobID fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const StudioJobID&) const = default;
  auto operator<=>(const StudioJobID&) const = default;
};

}  // namespace LumoraPresentation

template <>
struct std::hash<LumoraPresentation::StudioJobID> {
  std::size_t operator()(const LumoraPresentation::StudioJobID& id) const noexcept {
    return std::hash<Platform::UUID>{}(id.rawValue);
  }
};
