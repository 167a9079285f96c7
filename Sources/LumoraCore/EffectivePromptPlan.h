#pragma once
// The prompt the user wrote and the prompt actually given to the model after an optional rewrite.
#include <string>
#include <string_view>

#include "Platform/Json/JsonFwd.h"

namespace LumoraCore {

// JSON: {"sourcePrompt", "effectivePrompt"}, both required. Reading keeps the strings exactly as
// stored; only the constructors trim.
struct EffectivePromptPlan {
  std::string sourcePrompt;
  std::string effectivePrompt;

  // Both prompts are `prompt` without leading and trailing white space and line breaks.
  explicit EffectivePromptPlan(std::string_view prompt);
  // Each prompt trimmed on its own.
  EffectivePromptPlan(std::string_view sourcePrompt, std::string_view effectivePrompt);

  // The two prompts differ under ordinary text equality (canonically equivalent texts are equal).
  bool wasRewritten() const;

  // Ordinary text equality on both prompts.
  bool operator==(const EffectivePromptPlan& other) const;

  static EffectivePromptPlan fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;

 private:
  struct Untrimmed {};
  EffectivePromptPlan(Untrimmed, std::string sourcePrompt, std::string effectivePrompt);
};

}  // namespace LumoraCore
