// libFuzzer target: the bytes of an image head's "head.json", decoded and validated against both
// contract profiles, and re-encoded canonically when they validate.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LumoraInference/GlintraImageHeadManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace LumoraInference;
  try {
    const auto manifest =
        GlintraImageHeadManifest::fromJson(Platform::Json::parse(std::string(reinterpret_cast<const char*>(data), size)));
    for (const auto* profile : {&LumoraMetal::LumoraGlintraImageHeadProfile::ctx3(),
                                &LumoraMetal::LumoraGlintraImageHeadProfile::tiny()}) {
      try {
        manifest.validate(*profile);
        (void)GlintraImageHeadManifest::fromJson(Platform::Json::parse(manifest.canonicalJSONData()));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
