#include "LumoraInference/LumoraTextSamplingConfiguration.h"

#include <cmath>

#include "LumoraInference/LumoraTextPrecondition.h"

namespace LumoraInference {

bool LumoraTextSamplingConfiguration::isValid(float temperature, float topP, std::int64_t topK,
                                              float repetitionPenalty) {
  return std::isfinite(repetitionPenalty) && repetitionPenalty >= 1.0f && topK >= 1 && std::isfinite(topP) &&
         topP > 0.0f && topP <= 1.0f && std::isfinite(temperature) && temperature > 0.0f;
}

LumoraTextSamplingConfiguration::LumoraTextSamplingConfiguration(float temperature, float topP, std::int64_t topK,
                                                                 float repetitionPenalty, std::uint64_t seed)
    : temperature(temperature), topP(topP), topK(topK), repetitionPenalty(repetitionPenalty), seed(seed) {
  textPrecondition(isValid(temperature, topP, topK, repetitionPenalty),
                   "sampling needs a penalty >= 1, topK >= 1, topP in (0, 1] and a positive finite temperature");
}

LumoraTextSamplingConfiguration::LumoraTextSamplingConfiguration(std::uint64_t seed)
    : LumoraTextSamplingConfiguration(0.7f, 0.8f, 20, 1.0f, seed) {}

}  // namespace LumoraInference
