// Fuzzes the native model pack manifest: decoding arbitrary bytes and validating whatever
// decodes. Every outcome must be a manifest or one of the system's own errors; a decoded
// manifest must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "LumoraApp/NativeModelPackManifest.h"
#include "LumoraCore/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Lumora::NativeModelPackManifest manifest;
  try {
    manifest = Lumora::NativeModelPackManifest::decode(bytes);
  } catch (const LumoraCore::Error&) {
    return 0;
  }
  try {
    manifest.validate();
  } catch (const LumoraCore::Error&) {
  }
  if (Lumora::NativeModelPackManifest::fromJson(manifest.toJson(), {}) != manifest) std::abort();
  return 0;
}
