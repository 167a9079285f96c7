#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "LumoraModelSchema/LumoraInferenceTensorSchema.h"

namespace LumoraModelSchema {

// The text encoder of the native text conditioning: a 36-layer language model whose
// revision-pinned checkpoint also carries a vision tower that the text path never loads
// (those tensors are `excluded`).
struct LumoraNative2NativeTextSchema : LumoraInferenceTensorSchema<LumoraNative2NativeTextSchema> {
  static constexpr std::int64_t layerCount = 36;
  static constexpr std::int64_t hiddenSize = 2560;
  static constexpr std::int64_t intermediateSize = 9728;
  static constexpr std::int64_t attentionHeadCount = 32;
  static constexpr std::int64_t keyValueHeadCount = 8;
  static constexpr std::int64_t headDimension = 128;
  static constexpr std::int64_t vocabularySize = 151936;
  static constexpr double rmsNormEpsilon = 1e-6;
  static constexpr double ropeTheta = 5'000'000.0;
  static constexpr std::array<std::int64_t, 12> conditioningLayers = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
  static constexpr std::int64_t conditioningWidth = 30720;
  static constexpr std::string_view embeddingTensorName = "language_model.embed_tokens.weight";
  static constexpr std::string_view finalNormTensorName = "language_model.norm.weight";

  // 713 BF16 tensors: 398 required, 315 excluded. Built once, on first use (thread-safe).
  static const std::vector<LumoraTensorSpecification>& tensorSpecifications();
};

}  // namespace LumoraModelSchema
