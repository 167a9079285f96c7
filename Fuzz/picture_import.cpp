// A picture a user brings in: sniffing, decoding (PNG, JPEG with EXIF), turning upright,
// re-encoding, and decoding to RGBA for the engines, as the importer does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "LumoraCore/Error.h"
#include "LumoraImageIO/ReferenceAssetImporter.h"
#include "Platform/Graphics/ImageCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  namespace G = Platform::Graphics;
  try {
    const G::DecodedImage decoded = G::decodeImage(bytes);
    if (decoded.orientation && *decoded.orientation >= 2 && *decoded.orientation <= 8 &&
        decoded.image->width() * decoded.image->height() <= 1 << 20) {
      const auto upright = LumoraImageIO::ReferenceAssetImporter::upright(decoded.image, *decoded.orientation);
      (void)G::encodePNG(*upright);
    }
  } catch (const LumoraCore::Error&) {
  }
  try {
    (void)LumoraImageIO::ReferenceAssetImporter::decodeRGBA8(bytes, "fuzz");
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
