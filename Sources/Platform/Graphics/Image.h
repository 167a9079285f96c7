#pragma once
// A decoded picture, the stand-in for a Core Graphics image: immutable pixels with their layout.
// Pictures are shared as `ImageRef`; two holders of one picture hold the very same object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace Platform::Graphics {

// Where alpha sits in a pixel and whether colours are multiplied by it (Core Graphics' alpha info).
enum class AlphaInfo { none, premultipliedLast, premultipliedFirst, last, first, noneSkipLast, noneSkipFirst, alphaOnly };
std::string_view toString(AlphaInfo info);

// True unless the layout has no alpha channel (none, skip-first, skip-last).
bool carriesAlpha(AlphaInfo info);

enum class ColorModel { gray, rgb };

class Image;
using ImageRef = std::shared_ptr<const Image>;

// Thrown when pixel storage does not match its stated layout.
class ImageLayoutError : public Platform::Error {
 public:
  using Platform::Error::Error;
};

class Image {
 public:
  // Pixels: rows top to bottom, `bytesPerRow` apart; 16-bit components are big-endian.
  // Gray pixels are [gray] or gray with alpha/skip first or last; RGB pixels are R, G, B with
  // alpha/skip first or last; alpha-only pixels are one component. Throws ImageLayoutError when
  // the sizes and layout do not fit the bytes.
  static ImageRef make(std::int64_t width, std::int64_t height, int bitsPerComponent, ColorModel colorModel,
                       AlphaInfo alphaInfo, std::size_t bytesPerRow, std::vector<std::uint8_t> bytes);
  // Tightly packed 8-bit RGBA (R, G, B, A in memory).
  static ImageRef rgba8(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes,
                        AlphaInfo alphaInfo = AlphaInfo::premultipliedLast);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  int bitsPerComponent() const { return bitsPerComponent_; }
  int componentsPerPixel() const;
  int bitsPerPixel() const { return bitsPerComponent_ * componentsPerPixel(); }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  ColorModel colorModel() const { return colorModel_; }
  AlphaInfo alphaInfo() const { return alphaInfo_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Image() = default;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  int bitsPerComponent_ = 8;
  std::size_t bytesPerRow_ = 0;
  ColorModel colorModel_ = ColorModel::rgb;
  AlphaInfo alphaInfo_ = AlphaInfo::premultipliedLast;
  std::vector<std::uint8_t> bytes_;
};

// Draws the picture into a new 8-bit RGBA raster of its size, alpha premultiplied and last, in
// device RGB (gray becomes equal R, G and B; pictures without alpha get 255).
std::vector<std::uint8_t> renderPremultipliedRGBA8(const Image& image);

// The rectangle of the picture, clipped at its edges; no value when nothing is left.
std::optional<ImageRef> crop(const ImageRef& image, std::int64_t x, std::int64_t y, std::int64_t width,
                             std::int64_t height);

}  // namespace Platform::Graphics
