#include "LumoraDomain/GoodHighRecipe.h"

#include <cmath>

#include "LumoraDomain/GoodHighModelGeometry.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

GoodHighMode goodHighModeFromRecipeID(std::string_view recipeID) {
  if (recipeID == GoodHighRecipe::fullID) return GoodHighMode::full;
  if (recipeID == GoodHighRecipe::ab18ID) return GoodHighMode::ab18;
  if (recipeID == GoodHighRecipe::teacherQuadrature18ID) return GoodHighMode::ab18;
  return GoodHighMode::turbo;
}

std::int64_t stepCount(GoodHighMode mode) {
  switch (mode) {
    case GoodHighMode::turbo: return 6;
    case GoodHighMode::full: return 40;
    case GoodHighMode::ab18: return 18;
  }
  return 6;
}

std::optional<GoodHighRecipe> recipe(GoodHighMode mode, float guidance) {
  switch (mode) {
    case GoodHighMode::turbo: return std::nullopt;
    case GoodHighMode::full: return GoodHighRecipe::full(guidance);
    case GoodHighMode::ab18: return GoodHighRecipe::teacherQuadrature18(guidance);
  }
  return std::nullopt;
}

const std::vector<float>& GoodHighRecipe::baseSigmas() {
  static const std::vector<float> table = {1.0f, 0.9375f, 0.875f, 0.75f, 0.5f, 0.25f};
  return table;
}

const GoodHighRecipe GoodHighRecipe::fixedEuler{std::string(fixedEulerID), 1.0f,
                                                {1.0f, 0.9375f, 0.875f, 0.75f, 0.5f, 0.25f}, 0.0f};
const GoodHighRecipe GoodHighRecipe::dynamicExponentialEuler{std::string(dynamicExponentialEulerID), 1.0f,
                                                             {1.0f, 0.9375f, 0.875f, 0.75f, 0.5f, 0.25f}, 0.0f};
const std::map<std::string, std::int64_t, std::less<>> GoodHighRecipe::turboStepCounts = {
    {std::string(fixedEulerID), 6}, {std::string(dynamicExponentialEulerID), 6}};

GoodHighRecipe GoodHighRecipe::linear(std::string id, float guidance, std::int64_t steps) {
  GoodHighRecipe out{std::move(id), guidance, {}, 0.0f};
  if (steps == 1) {
    // The general rule divides zero by zero here; a single step starts from pure noise.
    out.sigmas.push_back(1.0f);
    return out;
  }
  const double s = static_cast<double>(steps);
  for (std::int64_t i = 0; i < steps; ++i) {
    // Kept in exactly this order of operations: other schedules reuse these bits.
    double sigma = ((1.0 / s - 1.0) * static_cast<double>(i)) / (s - 1.0) + 1.0;
    out.sigmas.push_back(static_cast<float>(sigma));
  }
  return out;
}

GoodHighRecipe GoodHighRecipe::full(float guidance) { return linear(std::string(fullID), guidance, 40); }

GoodHighRecipe GoodHighRecipe::ab18(float guidance) { return linear(std::string(ab18ID), guidance, 18); }

GoodHighRecipe GoodHighRecipe::teacherQuadrature18(float guidance) {
  static constexpr int nodes[18] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 14, 17, 20, 24, 28, 32, 35, 38};
  GoodHighRecipe fortySteps = full(guidance);
  GoodHighRecipe out{std::string(teacherQuadrature18ID), guidance, {}, 0.0f};
  for (int index : nodes) out.sigmas.push_back(fortySteps.sigmas[static_cast<std::size_t>(index)]);
  return out;
}

bool GoodHighRecipe::isNamedFullRecipe() const {
  if (!std::isfinite(guidance) || guidance < 1.0f) return false;
  return *this == full(guidance) || *this == ab18(guidance) || *this == teacherQuadrature18(guidance);
}

namespace {

[[noreturn]] void invalid(GoodHighRouteErrorKind kind) { throw GoodHighRouteError(kind); }

}  // namespace

void GoodHighRecipe::validate(std::int64_t steps) const {
  const bool recognised = *this == fixedEuler || *this == dynamicExponentialEuler || isNamedFullRecipe();
  if (!recognised || id.empty()) invalid(GoodHighRouteErrorKind::invalidRecipe);
  if (!std::isfinite(guidance) || guidance < 1.0f) invalid(GoodHighRouteErrorKind::invalidRecipe);
  if (sigmas.empty() || static_cast<std::int64_t>(sigmas.size()) != steps) invalid(GoodHighRouteErrorKind::invalidRecipe);
  if (terminalSigma != 0.0f) invalid(GoodHighRouteErrorKind::invalidRecipe);
  for (std::size_t i = 0; i < sigmas.size(); ++i) {
    if (!std::isfinite(sigmas[i]) || !(sigmas[i] > terminalSigma)) invalid(GoodHighRouteErrorKind::invalidRecipe);
    if (i > 0 && !(sigmas[i] < sigmas[i - 1])) invalid(GoodHighRouteErrorKind::invalidRecipe);
  }
}

std::vector<float> GoodHighRecipe::dynamicSigmas(std::int64_t width, std::int64_t height) const {
  if (!(*this == dynamicExponentialEuler)) invalid(GoodHighRouteErrorKind::invalidRecipe);
  validate(static_cast<std::int64_t>(baseSigmas().size()));
  if (width % 32 != 0 || height % 32 != 0) invalid(GoodHighRouteErrorKind::invalidGeometry);
  const std::int64_t n = GoodHighModelGeometry::imageTokenCount(width, height);

  // Single-precision arithmetic, one operation at a time (no fused multiply-add).
  float mu = static_cast<float>(n) * 5.0403221e-05f;
  mu = mu + 0.48709679f;
  if (!std::isfinite(mu)) invalid(GoodHighRouteErrorKind::invalidRecipe);
  const float e = expf(mu);
  if (!std::isfinite(e) || !(e > 0.0f)) invalid(GoodHighRouteErrorKind::invalidRecipe);

  std::vector<float> out;
  out.reserve(sigmas.size() + 1);
  for (float s : sigmas) {
    float reciprocal = 1.0f / s;
    float offset = reciprocal - 1.0f;
    float denominator = e + offset;
    float shifted = e / denominator;
    if (!std::isfinite(shifted) || !(shifted > 0.0f) || shifted > 1.0f) invalid(GoodHighRouteErrorKind::invalidRecipe);
    out.push_back(shifted);
  }
  out.push_back(0.0f);
  if (out.front() != 1.0f) invalid(GoodHighRouteErrorKind::invalidRecipe);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (!(out[i] < out[i - 1])) invalid(GoodHighRouteErrorKind::invalidRecipe);
  }
  return out;
}

GoodHighRecipe GoodHighRecipe::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return GoodHighRecipe{r.required<std::string>("id"), r.required<float>("guidance"),
                        r.required<std::vector<float>>("sigmas"), r.required<float>("terminalSigma")};
}

Value GoodHighRecipe::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("guidance", guidance)
      .required("sigmas", sigmas)
      .required("terminalSigma", terminalSigma)
      .take();
}

}  // namespace LumoraDomain
