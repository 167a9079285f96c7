// libFuzzer target: one line of the feature producer's output, read the way the feature session
// reads it (greeting, reply envelope, result and cancellation records, then the token checks).
#include <cstddef>
#include <cstdint>
#include <string>

#include "LumoraInference/GlintraFeatureChecks.h"
#include "LumoraInference/GlintraFeatureDone.h"
#include "LumoraInference/GlintraFeatureSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace LumoraInference;
  const std::string line(reinterpret_cast<const char*>(data), size);
  try {
    (void)GlintraFeatureReady::fromJson(Platform::Json::parse(line));
  } catch (const std::exception&) {
  }
  try {
    const GlintraFeatureEvent event = decodeFeatureReply(line, "00000000-0000-0000-0000-000000000001");
    if (event.tokens) {
      const GlintraFeatureText input(GlintraFeatureFraming::rawVerbatim, GlintraFeatureNormalization::nfc, "a cat");
      requireProducerTokens(input, 512, 1, std::string("a cat"), *event.tokens);
    }
  } catch (const std::exception&) {
  }
  try {
    const GlintraFeatureDone done = GlintraFeatureDone::fromJson(Platform::Json::parse(line));
    (void)GlintraFeatureDone::fromJson(Platform::Json::parse(done.canonicalJSONData()));
  } catch (const std::exception&) {
  }
  try {
    (void)GlintraFeatureCancelled::fromJson(Platform::Json::parse(line));
  } catch (const std::exception&) {
  }
  return 0;
}
