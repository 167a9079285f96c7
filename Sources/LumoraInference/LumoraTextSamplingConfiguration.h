#pragma once
#include <cstdint>

namespace LumoraInference {

// Token-sampling settings. Construction stops the program unless repetitionPenalty is finite
// and >= 1, topK >= 1, topP finite in (0, 1] and temperature finite and > 0.
struct LumoraTextSamplingConfiguration {
  LumoraTextSamplingConfiguration(float temperature, float topP, std::int64_t topK, float repetitionPenalty,
                                  std::uint64_t seed);
  // Temperature 0.7, topP 0.8, topK 20, no repetition penalty.
  explicit LumoraTextSamplingConfiguration(std::uint64_t seed);

  // Whether the four settings satisfy the construction rules.
  static bool isValid(float temperature, float topP, std::int64_t topK, float repetitionPenalty);

  float temperature;
  float topP;
  std::int64_t topK;
  float repetitionPenalty;
  std::uint64_t seed;

  bool operator==(const LumoraTextSamplingConfiguration&) const = default;
};

}  // namespace LumoraInference
