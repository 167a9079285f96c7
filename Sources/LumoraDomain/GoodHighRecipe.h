#pragma once
// Sampling recipes of the Good and High tiers and the modes that name them: a six-step turbo
// mode and two Full modes with longer sigma schedules and their own guidance.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

struct GoodHighRecipe;

enum class GoodHighMode { turbo, full, ab18 };
LUMORA_RAW_ENUM(GoodHighMode, {GoodHighMode::turbo, "turbo"}, {GoodHighMode::full, "full"}, {GoodHighMode::ab18, "ab18"})

// The mode a recipe id belongs to; every id that names no Full recipe is `turbo`.
GoodHighMode goodHighModeFromRecipeID(std::string_view recipeID);
// Steps of the mode's recipes: 6, 40 or 18.
std::int64_t stepCount(GoodHighMode mode);
// The recipe a new request of this mode runs; none for `turbo` (chosen elsewhere).
std::optional<GoodHighRecipe> recipe(GoodHighMode mode, float guidance);

struct GoodHighRecipe {
  std::string id;
  float guidance = 1.0f;
  std::vector<float> sigmas;
  float terminalSigma = 0.0f;

  static constexpr std::string_view fixedEulerID = "recipe-a-fixed-euler-v1";
  static constexpr std::string_view dynamicExponentialEulerID = "recipe-a-dynamic-exponential-euler-f32-v1";
  static constexpr std::string_view fullID = "full-euler40-bf16-dynamic-stretch002-v1";
  static constexpr std::string_view ab18ID = "full-ab3-sigma-fp32-18-dynamic-stretch002-v1";
  static constexpr std::string_view teacherQuadrature18ID = "full-tq18-euler40-nodes-v1";

  // The canonical six-step noise levels of both turbo recipes.
  static const std::vector<float>& baseSigmas();
  static const GoodHighRecipe fixedEuler;
  static const GoodHighRecipe dynamicExponentialEuler;
  // Turbo recipe id -> its step count.
  static const std::map<std::string, std::int64_t, std::less<>> turboStepCounts;

  // Constructors; the guidance is stored unchecked and the terminal sigma is 0.
  static GoodHighRecipe linear(std::string id, float guidance, std::int64_t steps);
  static GoodHighRecipe full(float guidance);
  static GoodHighRecipe ab18(float guidance);
  static GoodHighRecipe teacherQuadrature18(float guidance);

  GoodHighMode mode() const { return goodHighModeFromRecipeID(id); }
  bool isFull() const { return mode() != GoodHighMode::turbo; }
  // Equal, field by field, to one of the three Full recipes built with its own guidance (>= 1, finite).
  bool isNamedFullRecipe() const;

  // Throws `GoodHighRouteError(invalidRecipe)` unless the recipe is admissible for `steps`.
  void validate(std::int64_t steps) const;
  // The dynamic recipe's schedule at one output size: one value per base sigma, then 0.
  // Throws `invalidRecipe`, `invalidGeometry` or `GoodHighModelContractError(invalidImageGeometry)`.
  std::vector<float> dynamicSigmas(std::int64_t width, std::int64_t height) const;

  static GoodHighRecipe fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighRecipe&) const = default;
};

}  // namespace LumoraDomain
