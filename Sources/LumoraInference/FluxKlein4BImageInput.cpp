#include "LumoraInference/FluxKlein4BImageInput.h"

#include <optional>

#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Graphics/Image.h"
#include "Platform/Graphics/ImageCodec.h"

namespace LumoraInference {

namespace {

constexpr const char* kRasterSentence = "FLUX source/reference raster must retain actual64...4096 dimensions divisible16";

[[noreturn]] void fail(const char* sentence, const std::string& label) {
  std::string reason = sentence;
  reason += label;
  throw FluxKlein4BWeightError(reason);
}

// The one decoding of a picture file; every refusal of the codec is the single-frame sentence,
// and so is a file that holds more than one frame.
Platform::Graphics::DecodedImage decodeSingleFrame(std::span<const uint8_t> data, const std::string& label) {
  std::optional<Platform::Graphics::DecodedImage> decoded;
  try {
    decoded = Platform::Graphics::decodeImage(data);
  } catch (const Platform::Error&) {
    fail("Native FLUX source/reference must be a readable single-frame image: ", label);
  }
  if (decoded->frameCount != 1 || !decoded->image) {
    fail("Native FLUX source/reference must be a readable single-frame image: ", label);
  }
  return std::move(*decoded);
}

FluxKlein4BImageInput::Metadata metadataOf(const Platform::Graphics::DecodedImage& decoded, const std::string& label) {
  const int64_t width = decoded.image->width();
  const int64_t height = decoded.image->height();
  if (width <= 0 || height <= 0) fail("Original FLUX picture dimensions are unreadable: ", label);
  FluxKlein4BImageGeometry encoded(width, height);
  int64_t orientation = 1;
  if (decoded.orientation) {
    if (*decoded.orientation < 1 || *decoded.orientation > 8) fail("Invalid FLUX picture orientation: ", label);
    orientation = *decoded.orientation;
  }
  FluxKlein4BImageGeometry oriented = orientation < 5 ? FluxKlein4BImageGeometry(width, height)
                                                      : FluxKlein4BImageGeometry(height, width);
  return {encoded, oriented, orientation};
}

// Where output pixel (x, y) of the oriented picture comes from in the stored one (W x H).
void sourceOf(int64_t orientation, int64_t x, int64_t y, int64_t w, int64_t h, int64_t& sx, int64_t& sy) {
  switch (orientation) {
    case 2: sx = w - 1 - x; sy = y; break;
    case 3: sx = w - 1 - x; sy = h - 1 - y; break;
    case 4: sx = x; sy = h - 1 - y; break;
    case 5: sx = y; sy = x; break;
    case 6: sx = y; sy = h - 1 - x; break;
    case 7: sx = w - 1 - y; sy = h - 1 - x; break;
    case 8: sx = w - 1 - y; sy = x; break;
    default: sx = x; sy = y; break;
  }
}

}  // namespace

FluxKlein4BImageInput::Metadata FluxKlein4BImageInput::Metadata::read(std::span<const uint8_t> data,
                                                                      const std::string& label) {
  return metadataOf(decodeSingleFrame(data, label), label);
}

FluxKlein4BImageInput FluxKlein4BImageInput::decode(std::span<const uint8_t> data, const std::string& label) {
  const auto decoded = decodeSingleFrame(data, label);
  const Metadata metadata = metadataOf(decoded, label);
  const auto& image = *decoded.image;
  if (image.width() != metadata.encodedGeometry.width || image.height() != metadata.encodedGeometry.height) {
    fail("Decoded FLUX picture differs from its original dimensions: ", label);
  }
  std::vector<uint8_t> premultiplied;
  try {
    premultiplied = Platform::Graphics::renderPremultipliedRGBA8(image);
  } catch (const Platform::Error&) {
    fail("Cannot decode original FLUX reference pixels: ", label);
  }
  const int64_t w = image.width(), h = image.height();
  const int64_t ow = metadata.geometry.width, oh = metadata.geometry.height;
  if (static_cast<int64_t>(premultiplied.size()) != w * h * 4) {
    fail("Cannot decode original FLUX reference pixels: ", label);
  }
  // Transparent parts end up over opaque white: premultiplied colour plus the uncovered white.
  std::vector<uint8_t> rgba(static_cast<size_t>(ow * oh * 4), 255);
  for (int64_t y = 0; y < oh; ++y) {
    for (int64_t x = 0; x < ow; ++x) {
      int64_t sx = 0, sy = 0;
      sourceOf(metadata.orientation, x, y, w, h, sx, sy);
      const uint8_t* from = &premultiplied[static_cast<size_t>((sy * w + sx) * 4)];
      uint8_t* to = &rgba[static_cast<size_t>((y * ow + x) * 4)];
      const int uncovered = 255 - from[3];
      for (int c = 0; c < 3; ++c) to[c] = static_cast<uint8_t>(std::min(255, from[c] + uncovered));
      to[3] = 255;
    }
  }
  return FluxKlein4BImageInput(std::move(rgba), ow, oh);
}

FluxKlein4BImageInput::FluxKlein4BImageInput(std::vector<uint8_t> rgba, int64_t width, int64_t height)
    : rgba(std::move(rgba)), width(width), height(height) {
  FluxKlein4BImageGeometry geometry(width, height);
  if (static_cast<int64_t>(this->rgba.size()) != geometry.width * geometry.height * 4) {
    throw FluxKlein4BWeightError(kRasterSentence);
  }
}

}  // namespace LumoraInference
