#include "LumoraInference/LumoraTextIntervention.h"

#include <algorithm>
#include <cmath>

namespace LumoraInference {

bool LumoraTextPolarization::isValid() const {
  const bool marginValid = minimumMargin == 0.0f || (std::isfinite(minimumMargin) && minimumMargin > 0.0f);
  return std::isfinite(midpoint) && std::isfinite(gain) && gain >= 1.0f && marginValid;
}

float LumoraTextPolarization::target(float x) const {
  const float d = x - midpoint;
  const float m = std::max(gain * std::fabs(d), minimumMargin);
  return d > 0 ? midpoint + m : midpoint - m;
}

LumoraTextIntervention::LumoraTextIntervention(std::set<std::int64_t> layers, std::map<std::int64_t, Bytes> layerDirections,
                                               std::optional<Bytes> defaultDirectionBF16Data,
                                               std::vector<bool> tokenMask, float alpha,
                                               std::optional<LumoraTextPolarization> polarization)
    : layers(std::move(layers)),
      layerDirections(std::move(layerDirections)),
      defaultDirectionBF16Data(std::move(defaultDirectionBF16Data)),
      tokenMask(std::move(tokenMask)),
      alpha(alpha),
      polarization(polarization) {}

LumoraTextIntervention::LumoraTextIntervention(std::int64_t layer, Bytes direction, std::vector<bool> tokenMask,
                                               float alpha, std::optional<LumoraTextPolarization> polarization)
    : LumoraTextIntervention({layer}, {{layer, direction}}, direction, std::move(tokenMask), alpha, polarization) {}

std::optional<LumoraTextIntervention::Bytes> LumoraTextIntervention::direction(std::int64_t layer) const {
  if (auto found = layerDirections.find(layer); found != layerDirections.end()) return found->second;
  return defaultDirectionBF16Data;
}

}  // namespace LumoraInference
