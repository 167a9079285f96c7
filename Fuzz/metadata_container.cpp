// Fuzzes the companion metadata container reader. Arbitrary bytes either open to a payload of
// exactly the declared length, which wraps back into the same bytes, or are refused with the
// inventory error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string payload;
  try {
    payload = Lumora::openMetadataContainer(bytes, true);
  } catch (const Lumora::NativeModelPackError& error) {
    if (error.kind() != Lumora::NativeModelPackError::Kind::invalidInventory) std::abort();
    return 0;
  }
  if (payload.size() + Lumora::metadataContainerHeaderBytes != size) std::abort();
  if (Lumora::makeMetadataContainer(payload) != bytes) std::abort();
  return 0;
}
