// libFuzzer target: the feature producer's build seal and the folder's two documents, decoded as
// the feature-model reference decodes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LumoraInference/GlintraFeatureReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Reference = LumoraInference::GlintraFeatureReference;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)Reference::Seal::fromJson(Platform::Json::parse(text));
  } catch (const std::exception&) {
  }
  try {
    (void)Reference::Manifest::fromJson(Platform::Json::parse(text));
  } catch (const std::exception&) {
  }
  try {
    (void)Reference::Card::fromJson(Platform::Json::parse(text));
  } catch (const std::exception&) {
  }
  return 0;
}
