#include "LumoraInference/LumoraTextExecutionProfile.h"

#include <algorithm>

#include "LumoraInference/LumoraTextPrecondition.h"

namespace LumoraInference {

LumoraTextExecutionProfile::LumoraTextExecutionProfile(std::int64_t layerCount, std::int64_t hiddenSize,
                                                       std::int64_t intermediateSize, std::int64_t attentionHeadCount,
                                                       std::int64_t keyValueHeadCount, std::int64_t headDimension,
                                                       std::int64_t vocabularySize,
                                                       std::vector<std::int64_t> tapTupleIndices,
                                                       bool finalNormalizeEncoding)
    : layerCount(layerCount),
      hiddenSize(hiddenSize),
      intermediateSize(intermediateSize),
      attentionHeadCount(attentionHeadCount),
      keyValueHeadCount(keyValueHeadCount),
      headDimension(headDimension),
      vocabularySize(vocabularySize),
      tapTupleIndices(std::move(tapTupleIndices)),
      finalNormalizeEncoding(finalNormalizeEncoding) {
  textPrecondition(layerCount > 0 && hiddenSize > 0 && intermediateSize > 0 && attentionHeadCount > 0 &&
                       keyValueHeadCount > 0 && headDimension > 0 && vocabularySize > 0,
                   "every count of a text profile is positive");
  const auto& taps = this->tapTupleIndices;
  textPrecondition(!taps.empty(), "a text profile taps at least one layer");
  textPrecondition(std::adjacent_find(taps.begin(), taps.end(), [](auto a, auto b) { return a >= b; }) == taps.end(),
                   "a text profile's tap layers are strictly ascending");
  textPrecondition(std::all_of(taps.begin(), taps.end(), [&](auto tap) { return tap >= 1 && tap <= layerCount; }),
                   "a text profile's tap layers lie in 1...layerCount");
  textPrecondition(!finalNormalizeEncoding || taps == std::vector<std::int64_t>{layerCount},
                   "a final-normalised encoding taps exactly the last layer");
}

const LumoraTextExecutionProfile& LumoraTextExecutionProfile::layers36Hidden2560() {
  static const LumoraTextExecutionProfile profile(36, 2560, 9728, 32, 8, 128, 151936, {36}, true);
  return profile;
}

const LumoraTextExecutionProfile& LumoraTextExecutionProfile::layers28Hidden1024() {
  static const LumoraTextExecutionProfile profile(28, 1024, 3072, 16, 8, 128, 151936, {28}, true);
  return profile;
}

const LumoraTextExecutionProfile& LumoraTextExecutionProfile::layers36Hidden2560EveryThirdLayer() {
  static const LumoraTextExecutionProfile profile(36, 2560, 9728, 32, 8, 128, 151936,
                                                  {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35}, false);
  return profile;
}

const LumoraTextExecutionProfile& LumoraTextExecutionProfile::layers36Hidden4096() {
  static const LumoraTextExecutionProfile profile(36, 4096, 12288, 32, 8, 128, 151936, {36}, true);
  return profile;
}

}  // namespace LumoraInference
