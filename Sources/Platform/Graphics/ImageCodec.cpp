#include "Platform/Graphics/ImageCodec.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Platform::Graphics {

std::string_view toString(ImageType type) {
  switch (type) {
    case ImageType::png: return "public.png";
    case ImageType::jpeg: return "public.jpeg";
    case ImageType::gif: return "com.compuserve.gif";
    case ImageType::webp: return "org.webmproject.webp";
    case ImageType::heic: return "public.heic";
    case ImageType::bmp: return "com.microsoft.bmp";
    case ImageType::tiff: return "public.tiff";
  }
  return "unknown";
}

std::optional<std::string_view> preferredExtension(ImageType type) {
  if (type == ImageType::png) return "png";
  if (type == ImageType::jpeg) return "jpeg";
  return std::nullopt;
}

std::optional<ImageType> sniffImageType(std::span<const std::uint8_t> b) {
  auto starts = [&](std::size_t at, std::string_view s) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
  };
  if (starts(0, "\x89PNG\r\n\x1a\n")) return ImageType::png;
  if (starts(0, "\xFF\xD8\xFF")) return ImageType::jpeg;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return ImageType::gif;
  if (starts(0, "RIFF") && starts(8, "WEBP")) return ImageType::webp;
  if (starts(4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif"}) {
      if (starts(8, brand)) return ImageType::heic;
    }
  }
  if (starts(0, "BM")) return ImageType::bmp;
  if (starts(0, std::string_view("II*\0", 4)) || starts(0, std::string_view("MM\0*", 4))) return ImageType::tiff;
  return std::nullopt;
}

std::optional<std::uint32_t> exifOrientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (t[at] | (t[at + 1] << 8)) : ((t[at] << 8) | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (std::uint32_t(t[at]) | (std::uint32_t(t[at + 1]) << 8) | (std::uint32_t(t[at + 2]) << 16) |
                     (std::uint32_t(t[at + 3]) << 24))
                  : ((std::uint32_t(t[at]) << 24) | (std::uint32_t(t[at + 1]) << 16) | (std::uint32_t(t[at + 2]) << 8) |
                     std::uint32_t(t[at + 3]));
  };
  if (u16(2) != 42) return std::nullopt;
  const std::size_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (entry > t.size() || t.size() - entry < 12) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    const std::uint32_t type = u16(entry + 2);
    if (u32(entry + 4) != 1) return std::nullopt;
    if (type == 3) return u16(entry + 8);  // SHORT
    if (type == 4) return u32(entry + 8);  // LONG
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// PNG

namespace {

struct PNGChunks {
  std::optional<std::uint32_t> orientation;
  std::size_t frameCount = 1;
};

bool exceedsPixelBudget(std::uint64_t width, std::uint64_t height) { return width * height > maximumDecodedPixels; }

std::string budgetMessage(std::uint64_t width, std::uint64_t height) {
  return "the picture declares " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than the " +
         std::to_string(maximumDecodedPixels) + " a picture may have";
}

// Pixel memory grows with the rows actually decoded, so a small file that declares a large
// picture and then runs out fails before it has taken the whole picture's memory. Never grows
// past `total`, so the finished buffer holds no slack.
void growTo(std::vector<std::uint8_t>& pixels, std::size_t size, std::size_t total) {
  if (size > pixels.capacity()) pixels.reserve(std::min(total, std::max(size, pixels.capacity() * 2)));
  pixels.resize(size);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The chunks libpng does not report: the animation frame count and the EXIF block.
PNGChunks scanPNGChunks(std::span<const std::uint8_t> b) {
  PNGChunks out;
  std::size_t at = 8;
  while (at + 8 <= b.size()) {
    const std::uint32_t length = be32(b.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
    if (length > b.size() - at - 8) break;
    const std::uint8_t* data = b.data() + at + 8;
    if (type == "acTL" && length >= 8) out.frameCount = std::max<std::uint32_t>(1, be32(data));
    if (type == "eXIf") out.orientation = exifOrientation({data, length});
    if (type == "IEND") break;
    if (length > b.size() - at - 12) break;
    at += 12 + length;
  }
  return out;
}

struct PNGReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = "";
};

void pngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PNGReadState*>(png_get_error_ptr(png));
  if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PNGReadState*>(png_get_io_ptr(png));
  if (length > state->bytes.size() - state->offset) png_error(png, "PNG data ends early");
  std::memcpy(out, state->bytes.data() + state->offset, length);
  state->offset += length;
}

ImageRef decodePNGPixels(std::span<const std::uint8_t> bytes) {
  PNGReadState state;
  state.bytes = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
  if (png == nullptr) throw ImageCodecError("PNG decoder could not start");
  png_infop info = png_create_info_struct(png);
  // Everything the longjmp may skip lives outside this frame or in `volatile` storage.
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  volatile std::uint32_t width = 0, height = 0;
  volatile int depth = 0, channels = 0, colorType = 0;
  volatile std::size_t rowBytes = 0;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    throw ImageCodecError(std::string("PNG decoding failed: ") + state.message);
  }
  png_set_read_fn(png, &state, pngRead);
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_read_info(png, info);
  if (exceedsPixelBudget(png_get_image_width(png, info), png_get_image_height(png, info))) {
    std::snprintf(state.message, sizeof state.message, "%s",
                  budgetMessage(png_get_image_width(png, info), png_get_image_height(png, info)).c_str());
    png_longjmp(png, 1);
  }
  png_set_expand(png);  // palette to RGB, tRNS to alpha, low gray depths to 8
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  depth = png_get_bit_depth(png, info);
  channels = png_get_channels(png, info);
  colorType = png_get_color_type(png, info);
  rowBytes = png_get_rowbytes(png, info);
  if (passes == 1) {
    for (std::uint32_t y = 0; y < height; ++y) {
      growTo(pixels, (y + 1) * rowBytes, rowBytes * height);
      png_read_row(png, pixels.data() + y * rowBytes, nullptr);
    }
  } else {
    // Interlaced rows are revisited on every pass: the whole picture is needed at once.
    pixels.resize(rowBytes * height);
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * rowBytes;
    png_read_image(png, rows.data());
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);

  const bool gray = !(colorType & PNG_COLOR_MASK_COLOR);
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
  if ((gray ? 1 : 3) + (alpha ? 1 : 0) != channels) throw ImageCodecError("PNG decoding gave an unexpected layout");
  return Image::make(width, height, depth, gray ? ColorModel::gray : ColorModel::rgb,
                     alpha ? AlphaInfo::last : AlphaInfo::none, rowBytes, std::move(pixels));
}

// ---------------------------------------------------------------------------------------------
// JPEG

struct JPEGError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  longjmp(error->jump, 1);
}
void jpegOutput(j_common_ptr) {}

// libjpeg reports damaged data as warnings and goes on, filling what is missing with gray: a
// truncated or corrupt file would "decode". Those warnings are failures here; the ones about
// metadata alone are not.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return;
    default:
      jpegErrorExit(cinfo);
  }
}

// CMYK as libjpeg hands it over (YCCK is converted to CMYK by libjpeg) to RGB. Files with Adobe's
// APP14 marker store the components inverted (0 = full ink); others store ink amounts.
void cmykRowToRGB(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t width, bool adobeInverted) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = cmyk + x * 4;
    const unsigned k = adobeInverted ? p[3] : 255u - p[3];
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = adobeInverted ? p[c] : 255u - p[c];
      rgb[x * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

DecodedImage decodeJPEG(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JPEGError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegErrorExit;
  error.manager.output_message = jpegOutput;
  error.manager.emit_message = jpegEmitMessage;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> cmykRow;
  std::optional<std::uint32_t> orientation;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw ImageCodecError(std::string("JPEG decoding failed: ") + error.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (auto* marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      orientation = exifOrientation({marker->data + 6, marker->data_length - 6});
      break;
    }
  }
  // Checked before libjpeg allocates anything of the picture's size (a progressive file's
  // coefficients for the whole picture are allocated when decompression starts).
  if (exceedsPixelBudget(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(error.message, sizeof error.message, "%s", budgetMessage(cinfo.image_width, cinfo.image_height).c_str());
    longjmp(error.jump, 1);
  }
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_start_decompress(&cinfo);
  const std::size_t columns = cinfo.output_width;
  const std::size_t rowBytes = columns * (gray ? 1 : 3);
  if (cmyk) cmykRow.resize(columns * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t line = cinfo.output_scanline;
    growTo(pixels, (line + 1) * rowBytes, rowBytes * cinfo.output_height);
    JSAMPROW row = pixels.data() + line * rowBytes;
    if (cmyk) {
      JSAMPROW source = cmykRow.data();
      jpeg_read_scanlines(&cinfo, &source, 1);
      cmykRowToRGB(cmykRow.data(), row, columns, cinfo.saw_Adobe_marker);
    } else {
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  }
  jpeg_finish_decompress(&cinfo);
  const std::int64_t width = cinfo.output_width, height = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  DecodedImage decoded;
  decoded.type = ImageType::jpeg;
  decoded.image = Image::make(width, height, 8, gray ? ColorModel::gray : ColorModel::rgb, AlphaInfo::none, rowBytes,
                              std::move(pixels));
  decoded.orientation = orientation;
  return decoded;
}

// Straight-alpha pixels of the picture in its own depth, one of gray, gray+alpha, RGB, RGBA.
struct PackedPixels {
  std::vector<std::uint8_t> bytes;
  int channels;
  bool gray;
  bool alpha;
  int depth;
};

PackedPixels packForEncoding(const Image& image, bool keepAlpha, bool allow16) {
  const AlphaInfo info = image.alphaInfo();
  if (info == AlphaInfo::alphaOnly) throw ImageCodecError("Alpha-only pictures cannot be encoded");
  PackedPixels out;
  out.gray = image.colorModel() == ColorModel::gray;
  out.alpha = keepAlpha && carriesAlpha(info);
  out.depth = allow16 ? image.bitsPerComponent() : 8;
  const int colours = out.gray ? 1 : 3;
  out.channels = colours + (out.alpha ? 1 : 0);
  const bool premultiplied = info == AlphaInfo::premultipliedFirst || info == AlphaInfo::premultipliedLast;
  const bool alphaFirst = info == AlphaInfo::premultipliedFirst || info == AlphaInfo::first || info == AlphaInfo::noneSkipFirst;
  const std::size_t cb = static_cast<std::size_t>(image.bitsPerComponent() / 8);
  const std::size_t srcComponents = static_cast<std::size_t>(image.componentsPerPixel());
  const std::size_t outCb = static_cast<std::size_t>(out.depth / 8);
  const auto w = static_cast<std::size_t>(image.width()), h = static_cast<std::size_t>(image.height());
  out.bytes.resize(w * h * static_cast<std::size_t>(out.channels) * outCb);
  const std::uint32_t max = image.bitsPerComponent() == 16 ? 65535 : 255;
  auto read = [&](const std::uint8_t* p) -> std::uint32_t { return cb == 2 ? ((p[0] << 8) | p[1]) : p[0]; };
  auto write = [&](std::uint8_t* p, std::uint32_t v) {
    if (outCb == 2) {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    } else {
      p[0] = static_cast<std::uint8_t>(cb == 2 ? (v * 255 + 32767) / 65535 : v);
    }
  };
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = image.bytes().data() + y * image.bytesPerRow();
    std::uint8_t* dst = out.bytes.data() + y * w * static_cast<std::size_t>(out.channels) * outCb;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* px = row + x * srcComponents * cb;
      const std::size_t colourStart = (alphaFirst && srcComponents > static_cast<std::size_t>(colours)) ? 1 : 0;
      const std::uint32_t a = carriesAlpha(info) ? read(px + (alphaFirst ? 0 : static_cast<std::size_t>(colours)) * cb) : max;
      std::uint8_t* o = dst + x * static_cast<std::size_t>(out.channels) * outCb;
      for (int k = 0; k < colours; ++k) {
        std::uint32_t c = read(px + (colourStart + static_cast<std::size_t>(k)) * cb);
        if (premultiplied && a > 0 && a < max) c = std::min<std::uint32_t>(max, (c * max + a / 2) / a);
        write(o + static_cast<std::size_t>(k) * outCb, c);
      }
      if (out.alpha) write(o + static_cast<std::size_t>(colours) * outCb, a);
    }
  }
  return out;
}

struct PNGWriteState {
  std::vector<std::uint8_t> bytes;
  char message[256] = "";
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PNGWriteState*>(png_get_io_ptr(png));
  state->bytes.insert(state->bytes.end(), data, data + length);
}
void pngFlush(png_structp) {}
void pngWriteError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PNGWriteState*>(png_get_error_ptr(png));
  if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

}  // namespace

DecodedImage decodeImage(std::span<const std::uint8_t> bytes) {
  auto type = sniffImageType(bytes);
  if (type == ImageType::jpeg) return decodeJPEG(bytes);
  if (type != ImageType::png) {
    throw ImageCodecError(type ? "Pictures of type " + std::string(toString(*type)) + " cannot be decoded"
                               : std::string("The bytes are not a known picture format"));
  }
  PNGChunks chunks = scanPNGChunks(bytes);
  DecodedImage decoded;
  decoded.type = ImageType::png;
  decoded.image = decodePNGPixels(bytes);
  decoded.frameCount = chunks.frameCount;
  decoded.orientation = chunks.orientation;
  return decoded;
}

namespace {

// Runs the libpng calls of one encode. This frame holds no object with a destructor and changes
// no local after setjmp, so libpng's longjmp can neither skip a destructor nor clobber a local.
bool writePNGImage(png_structp png, png_infop info, PNGWriteState* state, const PackedPixels& packed,
                   png_uint_32 width, png_uint_32 height, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, state, pngWrite, pngFlush);
  const int colorType = packed.gray ? (packed.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                                    : (packed.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  png_set_IHDR(png, info, width, height, packed.depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> encodePNG(const Image& image) {
  PackedPixels packed = packForEncoding(image, true, true);
  PNGWriteState state;
  const std::size_t rowBytes =
      static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(packed.channels * packed.depth / 8);
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height()));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = packed.bytes.data() + y * rowBytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngWriteError, pngWarning);
  if (png == nullptr) throw ImageCodecError("PNG encoder could not start");
  png_infop info = png_create_info_struct(png);
  const bool written = info != nullptr && writePNGImage(png, info, &state, packed, static_cast<png_uint_32>(image.width()),
                                                        static_cast<png_uint_32>(image.height()), rows.data());
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!written) throw ImageCodecError(std::string("PNG encoding failed: ") + state.message);
  return std::move(state.bytes);
}

std::vector<std::uint8_t> encodeJPEG(const Image& image, int quality) {
  PackedPixels packed = packForEncoding(image, false, false);
  jpeg_compress_struct cinfo;
  JPEGError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegErrorExit;
  error.manager.output_message = jpegOutput;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    throw ImageCodecError(std::string("JPEG encoding failed: ") + error.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = packed.channels;
  cinfo.in_color_space = packed.gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(packed.channels);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = packed.bytes.data() + static_cast<std::size_t>(cinfo.next_scanline) * rowBytes;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace Platform::Graphics
