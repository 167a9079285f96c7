#pragma once
#include <cstdint>
#include <vector>

namespace LumoraInference {

// The model shape a text encoder is built for. Construction checks the invariants and stops the
// program on a violation (an invalid profile is a programming error): every count positive; tap
// indices non-empty, strictly ascending, each in 1...layerCount; with finalNormalizeEncoding the
// taps are exactly [layerCount].
class LumoraTextExecutionProfile {
 public:
  LumoraTextExecutionProfile(std::int64_t layerCount, std::int64_t hiddenSize, std::int64_t intermediateSize,
                             std::int64_t attentionHeadCount, std::int64_t keyValueHeadCount,
                             std::int64_t headDimension, std::int64_t vocabularySize,
                             std::vector<std::int64_t> tapTupleIndices, bool finalNormalizeEncoding);

  static const LumoraTextExecutionProfile& layers36Hidden2560();
  static const LumoraTextExecutionProfile& layers28Hidden1024();
  static const LumoraTextExecutionProfile& layers36Hidden2560EveryThirdLayer();
  static const LumoraTextExecutionProfile& layers36Hidden4096();

  std::int64_t layerCount;
  std::int64_t hiddenSize;
  std::int64_t intermediateSize;
  std::int64_t attentionHeadCount;
  std::int64_t keyValueHeadCount;
  std::int64_t headDimension;
  std::int64_t vocabularySize;
  // Layers whose outputs form the encoding, counted from 1.
  std::vector<std::int64_t> tapTupleIndices;
  bool finalNormalizeEncoding;

  // The width of one token's row in the encoding: hiddenSize x number of taps.
  std::int64_t encodingWidth() const { return hiddenSize * static_cast<std::int64_t>(tapTupleIndices.size()); }

  bool operator==(const LumoraTextExecutionProfile&) const = default;
};

}  // namespace LumoraInference
