#include "LumoraCore/EffectivePromptPlan.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraCore {

EffectivePromptPlan::EffectivePromptPlan(std::string_view prompt)
    : sourcePrompt(Platform::Text::trimmed(prompt)), effectivePrompt(sourcePrompt) {}

EffectivePromptPlan::EffectivePromptPlan(std::string_view source, std::string_view effective)
    : sourcePrompt(Platform::Text::trimmed(source)), effectivePrompt(Platform::Text::trimmed(effective)) {}

EffectivePromptPlan::EffectivePromptPlan(Untrimmed, std::string source, std::string effective)
    : sourcePrompt(std::move(source)), effectivePrompt(std::move(effective)) {}

bool EffectivePromptPlan::wasRewritten() const { return !Platform::Text::equal(sourcePrompt, effectivePrompt); }

bool EffectivePromptPlan::operator==(const EffectivePromptPlan& other) const {
  return Platform::Text::equal(sourcePrompt, other.sourcePrompt) &&
         Platform::Text::equal(effectivePrompt, other.effectivePrompt);
}

EffectivePromptPlan EffectivePromptPlan::fromJson(const Platform::Json::Value& value,
                                                  const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  return EffectivePromptPlan(Untrimmed{}, reader.required<std::string>("sourcePrompt"),
                             reader.required<std::string>("effectivePrompt"));
}

Platform::Json::Value EffectivePromptPlan::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("sourcePrompt", sourcePrompt)
      .required("effectivePrompt", effectivePrompt)
      .take();
}

}  // namespace LumoraCore
