#pragma once
// Steering inputs of a pass: per-layer directions (BF16 values, one per hidden unit) projected
// out of, or polarised along, the chosen layers' outputs for the masked tokens.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace LumoraInference {

struct LumoraTextPolarization {
  float midpoint = 0;
  float gain = 1;
  float minimumMargin = 0;

  // midpoint finite; gain finite and >= 1; minimumMargin zero (either sign) or positive finite.
  bool isValid() const;
  // With d = x - midpoint and m = max(gain x |d|, minimumMargin): midpoint + m when d > 0, else
  // midpoint - m (a value on the midpoint is pushed below it).
  float target(float x) const;
  float shift(float x) const { return target(x) - x; }

  bool operator==(const LumoraTextPolarization&) const = default;
};

struct LumoraTextIntervention {
  using Bytes = std::vector<std::uint8_t>;

  LumoraTextIntervention(std::set<std::int64_t> layers, std::map<std::int64_t, Bytes> layerDirections,
                         std::optional<Bytes> defaultDirectionBF16Data, std::vector<bool> tokenMask, float alpha,
                         std::optional<LumoraTextPolarization> polarization);
  // One layer: its direction is also the default.
  LumoraTextIntervention(std::int64_t layer, Bytes direction, std::vector<bool> tokenMask, float alpha,
                         std::optional<LumoraTextPolarization> polarization);

  // The layer's own direction, else the default, else none.
  std::optional<Bytes> direction(std::int64_t layer) const;

  std::set<std::int64_t> layers;
  std::map<std::int64_t, Bytes> layerDirections;
  std::optional<Bytes> defaultDirectionBF16Data;
  std::vector<bool> tokenMask;
  float alpha;
  std::optional<LumoraTextPolarization> polarization;

  bool operator==(const LumoraTextIntervention&) const = default;
};

}  // namespace LumoraInference
