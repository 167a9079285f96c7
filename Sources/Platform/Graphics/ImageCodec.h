#pragma once
// Reading and writing picture files, the stand-in for ImageIO: PNG through libpng and JPEG
// through libjpeg-turbo, each behind a longjmp error handler so a bad file is an exception and
// never ends the process. Other formats are recognised by their bytes only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Graphics/Image.h"

namespace Platform::Graphics {

enum class ImageType { png, jpeg, gif, webp, heic, bmp, tiff };
std::string_view toString(ImageType type);
// "png" and "jpeg"; no value for types without a preferred extension here.
std::optional<std::string_view> preferredExtension(ImageType type);

// The type the bytes announce, from their signature alone.
std::optional<ImageType> sniffImageType(std::span<const std::uint8_t> bytes);

// A bad or unsupported file; `what()` is the codec's technical reason.
class ImageCodecError : public Platform::Error {
 public:
  using Platform::Error::Error;
};

struct DecodedImage {
  ImageType type;
  ImageRef image;  // the first frame
  std::size_t frameCount = 1;
  // The EXIF orientation of the first frame, when the file carries one (JPEG APP1, PNG eXIf).
  std::optional<std::uint32_t> orientation;
};

// The most pixels a decoded picture may have: 16384 x 16384, the largest picture any lane makes
// or accepts. A file declaring more is refused before any pixel memory is taken, since a few
// hundred bytes can declare gigabytes.
inline constexpr std::uint64_t maximumDecodedPixels = std::uint64_t{16384} * 16384;

// Decodes a PNG or JPEG. PNG keeps its bit depth (8 or 16; palettes and low depths expand to 8)
// and straight alpha; JPEG decodes to 8-bit gray or RGB (CMYK and YCCK files are converted).
// Damaged data that the libraries would paper over, and pictures above `maximumDecodedPixels`,
// are errors. Throws ImageCodecError.
DecodedImage decodeImage(std::span<const std::uint8_t> bytes);

// Encodes gray or RGB pictures, with or without alpha, 8 or 16 bits; premultiplied pixels are
// divided back to straight alpha. Throws ImageCodecError.
std::vector<std::uint8_t> encodePNG(const Image& image);
// Encodes the colours as 8-bit RGB or gray (alpha is dropped). Throws ImageCodecError.
std::vector<std::uint8_t> encodeJPEG(const Image& image, int quality = 90);

// The EXIF orientation (tag 0x0112 of IFD0) in a TIFF-structured EXIF block, when present.
std::optional<std::uint32_t> exifOrientation(std::span<const std::uint8_t> tiff);

}  // namespace Platform::Graphics
