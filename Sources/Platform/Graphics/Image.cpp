#include "Platform/Graphics/Image.h"

#include <algorithm>
#include <string>

namespace Platform::Graphics {

std::string_view toString(AlphaInfo info) {
  switch (info) {
    case AlphaInfo::none: return "none";
    case AlphaInfo::premultipliedLast: return "premultipliedLast";
    case AlphaInfo::premultipliedFirst: return "premultipliedFirst";
    case AlphaInfo::last: return "last";
    case AlphaInfo::first: return "first";
    case AlphaInfo::noneSkipLast: return "noneSkipLast";
    case AlphaInfo::noneSkipFirst: return "noneSkipFirst";
    case AlphaInfo::alphaOnly: return "alphaOnly";
  }
  return "unknown";
}

bool carriesAlpha(AlphaInfo info) {
  return info != AlphaInfo::none && info != AlphaInfo::noneSkipFirst && info != AlphaInfo::noneSkipLast;
}

int Image::componentsPerPixel() const {
  if (alphaInfo_ == AlphaInfo::alphaOnly) return 1;
  const int colours = colorModel_ == ColorModel::gray ? 1 : 3;
  return alphaInfo_ == AlphaInfo::none ? colours : colours + 1;
}

ImageRef Image::make(std::int64_t width, std::int64_t height, int bitsPerComponent, ColorModel colorModel,
                     AlphaInfo alphaInfo, std::size_t bytesPerRow, std::vector<std::uint8_t> bytes) {
  if (width < 1 || height < 1) throw ImageLayoutError("Image dimensions must be positive");
  if (bitsPerComponent != 8 && bitsPerComponent != 16) throw ImageLayoutError("Image components must be 8 or 16 bits");
  auto image = std::shared_ptr<Image>(new Image());
  image->width_ = width;
  image->height_ = height;
  image->bitsPerComponent_ = bitsPerComponent;
  image->colorModel_ = colorModel;
  image->alphaInfo_ = alphaInfo;
  const std::uint64_t pixelBytes = static_cast<std::uint64_t>(image->bitsPerPixel() / 8);
  std::uint64_t rowBytes = 0, lastRowStart = 0, needed = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), pixelBytes, &rowBytes) || bytesPerRow < rowBytes ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(height - 1), static_cast<std::uint64_t>(bytesPerRow),
                             &lastRowStart) ||
      __builtin_add_overflow(lastRowStart, rowBytes, &needed) || bytes.size() < needed) {
    throw ImageLayoutError("Image bytes do not hold " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels");
  }
  image->bytesPerRow_ = bytesPerRow;
  image->bytes_ = std::move(bytes);
  return image;
}

ImageRef Image::rgba8(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes, AlphaInfo alphaInfo) {
  return make(width, height, 8, ColorModel::rgb, alphaInfo, static_cast<std::size_t>(width) * 4, std::move(bytes));
}

namespace {

// One component scaled to 8 bits (16-bit values round to nearest).
inline std::uint32_t component8(const std::uint8_t* p, int bits) {
  if (bits == 8) return *p;
  const std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
  return (v * 255 + 32767) / 65535;
}

inline std::uint8_t premultiply(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>((c * a + 127) / 255);
}

}  // namespace

std::vector<std::uint8_t> renderPremultipliedRGBA8(const Image& image) {
  const auto width = static_cast<std::size_t>(image.width());
  const auto height = static_cast<std::size_t>(image.height());
  std::vector<std::uint8_t> out(width * height * 4);
  const int bits = image.bitsPerComponent();
  const std::size_t cb = static_cast<std::size_t>(bits / 8);
  const int components = image.componentsPerPixel();
  const AlphaInfo info = image.alphaInfo();
  const bool alphaFirst =
      info == AlphaInfo::premultipliedFirst || info == AlphaInfo::first || info == AlphaInfo::noneSkipFirst;
  const bool hasAlpha = carriesAlpha(info);
  const bool straight = info == AlphaInfo::last || info == AlphaInfo::first;
  const int colours = image.colorModel() == ColorModel::gray ? 1 : 3;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = image.bytes().data() + y * image.bytesPerRow();
    std::uint8_t* dst = out.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* px = row + x * static_cast<std::size_t>(components) * cb;
      std::uint32_t c[3] = {0, 0, 0};
      std::uint32_t a = 255;
      if (info == AlphaInfo::alphaOnly) {
        a = component8(px, bits);
      } else {
        const std::size_t colourStart = (alphaFirst && components > colours) ? 1 : 0;
        for (int k = 0; k < colours; ++k) c[k] = component8(px + (colourStart + static_cast<std::size_t>(k)) * cb, bits);
        if (colours == 1) c[1] = c[2] = c[0];
        if (hasAlpha) a = component8(px + (alphaFirst ? 0 : static_cast<std::size_t>(colours)) * cb, bits);
      }
      for (int k = 0; k < 3; ++k) {
        dst[x * 4 + static_cast<std::size_t>(k)] =
            straight ? premultiply(c[k], a) : static_cast<std::uint8_t>(std::min(c[k], a));
      }
      dst[x * 4 + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

std::optional<ImageRef> crop(const ImageRef& image, std::int64_t x, std::int64_t y, std::int64_t width,
                             std::int64_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min(image->width(), x + width), y1 = std::min(image->height(), y + height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  if (x0 == 0 && y0 == 0 && x1 == image->width() && y1 == image->height()) return image;
  const std::size_t pixelBytes = static_cast<std::size_t>(image->bitsPerPixel() / 8);
  const std::size_t rowBytes = static_cast<std::size_t>(x1 - x0) * pixelBytes;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(rowBytes * static_cast<std::size_t>(y1 - y0));
  for (std::int64_t row = y0; row < y1; ++row) {
    const std::uint8_t* start =
        image->bytes().data() + static_cast<std::size_t>(row) * image->bytesPerRow() + static_cast<std::size_t>(x0) * pixelBytes;
    bytes.insert(bytes.end(), start, start + rowBytes);
  }
  return Image::make(x1 - x0, y1 - y0, image->bitsPerComponent(), image->colorModel(), image->alphaInfo(), rowBytes,
                     std::move(bytes));
}

}  // namespace Platform::Graphics
