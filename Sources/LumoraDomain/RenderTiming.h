#pragma once
// How long a picture job took, in total and per named phase. Phase names belong to the lane that
// ran the job; besides durations the lanes keep a few indicators in the same map (cache-hit flags
// under names ending in "_cache_hit", hit counts under names ending in "_hits"), so not every
// value is a duration. Nothing is range-checked.
#include <map>
#include <string>

#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct RenderTiming {
  double elapsedSeconds = 0;
  std::map<std::string, double> phaseSeconds;

  // Equal elapsed time and the same phases with equal values; phase names compare as ordinary text.
  bool operator==(const RenderTiming& other) const;

  static RenderTiming fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
