#pragma once
#include <cstdint>
#include <string_view>

#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

// What a finished Full-mode Good/High render actually executed.
struct GoodHighExecution {
  // Sampler steps that evaluated the model's velocity.
  std::int64_t velocityEvaluations = 0;
  // Forward passes of the model: two per step while classifier-free guidance is active.
  std::int64_t modelForwards = 0;

  static GoodHighExecution fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighExecution&) const = default;
};

// Fixed texts the readiness screens show for the Good and High tier.
namespace GoodHighAvailability {
inline constexpr std::string_view packRequiredMessage = "The Good and High model pack is required.";
inline constexpr std::string_view qualificationNote =
    "Good and High real-prompt numerical and durable history qualification are unmeasured.";
inline bool isAvailable(bool packInstalled) { return packInstalled; }
}  // namespace GoodHighAvailability

}  // namespace LumoraDomain
