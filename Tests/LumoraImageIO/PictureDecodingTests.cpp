// Pictures from print workflows, cameras and hostile files: CMYK and YCCK JPEGs, declared sizes
// beyond the pixel budget, truncated and corrupt data.
#include <gtest/gtest.h>

#include <stdio.h>
#include <jpeglib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "LumoraImageIO/ReferenceAssetImporter.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraImageIO;
namespace G = Platform::Graphics;
using LumoraDomain::ReferenceAssetID;
using Kind = ReferenceAssetImportError::Kind;

namespace {

struct CMYK {
  std::uint8_t c, m, y, k;  // ink amounts, 255 = full ink
};

enum class Storage { adobeCMYK, plainCMYK, adobeYCCK };

// A 4-component JPEG of `w` x `h` pixels of one ink colour, written the way the storage asks:
// with Adobe's marker the components are stored inverted (as Photoshop writes them).
std::vector<std::uint8_t> cmykJPEG(int w, int h, CMYK ink, Storage storage) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  if (storage == Storage::adobeYCCK) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  cinfo.write_Adobe_marker = storage != Storage::plainCMYK;
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const bool inverted = storage != Storage::plainCMYK;
  auto stored = [&](std::uint8_t v) { return static_cast<std::uint8_t>(inverted ? 255 - v : v); };
  std::vector<std::uint8_t> row;
  for (int x = 0; x < w; ++x) row.insert(row.end(), {stored(ink.c), stored(ink.m), stored(ink.y), stored(ink.k)});
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The RGB a CMYK ink mix shows: each colour is what its ink and the black leave of white.
std::array<int, 3> expectedRGB(CMYK ink) {
  auto channel = [&](int colourInk) { return (255 - colourInk) * (255 - ink.k) / 255; };
  return {channel(ink.c), channel(ink.m), channel(ink.y)};
}

G::ImageRef gradient(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4), 255);
  for (std::int64_t i = 0; i < w * h; ++i) {
    bytes[static_cast<std::size_t>(i * 4)] = static_cast<std::uint8_t>(i * 7);
    bytes[static_cast<std::size_t>(i * 4 + 1)] = static_cast<std::uint8_t>(i * 3);
  }
  return G::Image::rgba8(w, h, std::move(bytes), G::AlphaInfo::noneSkipLast);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void appendChunk(std::vector<std::uint8_t>& png, const std::string& type, const std::vector<std::uint8_t>& data) {
  const auto be = [&](std::uint32_t v) {
    png.insert(png.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  };
  be(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  be(crc32(png.data() + start, png.size() - start));
}

// A well-formed PNG header declaring `w` x `h` RGB pixels, followed by a few bytes of image data.
std::vector<std::uint8_t> declaredPNG(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                      static_cast<std::uint8_t>(w >> 8),  static_cast<std::uint8_t>(w),
                                      static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                                      static_cast<std::uint8_t>(h >> 8),  static_cast<std::uint8_t>(h),
                                      8, 2, 0, 0, 0};
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});  // zlib of one zero byte
  appendChunk(png, "IEND", {});
  return png;
}

// A JPEG whose frame header declares `w` x `h`; the scan data is the original small picture's.
std::vector<std::uint8_t> declaredJPEG(std::uint16_t w, std::uint16_t h) {
  auto jpeg = G::encodeJPEG(*gradient(16, 16));
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length(2) precision(1) height(2) width(2)
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

std::string codecError(const std::vector<std::uint8_t>& bytes) {
  try {
    G::decodeImage(bytes);
  } catch (const G::ImageCodecError& e) {
    return e.what();
  }
  return "decoded";
}

}  // namespace

TEST(PictureDecoding, CMYKAndYCCKJPEGsRenderToRGB) {
  struct Case {
    const char* name;
    Storage storage;
  };
  const std::vector<Case> storages = {{"Adobe CMYK", Storage::adobeCMYK},
                                      {"plain CMYK", Storage::plainCMYK},
                                      {"Adobe YCCK", Storage::adobeYCCK}};
  const std::vector<CMYK> inks = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 200, 40, 0}, {30, 60, 90, 128}, {0, 0, 0, 255}};
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir.path());
  int n = 0;
  for (const Case& storage : storages) {
    for (const CMYK& ink : inks) {
      SCOPED_TRACE(std::string(storage.name) + " ink " + std::to_string(ink.c) + "/" + std::to_string(ink.m) + "/" +
                   std::to_string(ink.y) + "/" + std::to_string(ink.k));
      const auto jpeg = cmykJPEG(16, 8, ink, storage.storage);
      const auto decoded = G::decodeImage(jpeg);
      ASSERT_EQ(decoded.image->colorModel(), G::ColorModel::rgb);
      ASSERT_EQ(decoded.image->width(), 16);
      const auto rgb = expectedRGB(ink);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded.image->bytes()[static_cast<std::size_t>(c)], rgb[c], 4) << c;

      // Imported as they are (the stored bytes are the file), and decoded to RGBA for the engines.
      const std::string id = "K" + std::to_string(n++);
      const auto descriptor = importer.importPicture(jpeg, "print.jpg", ReferenceAssetID(id));
      EXPECT_EQ(descriptor.pixelDimensions, (LumoraDomain::PixelDimensions{16, 8}));
      EXPECT_EQ(importer.readData(descriptor), jpeg);
      const auto rgba = importer.decodedPixels(descriptor);
      ASSERT_EQ(rgba.bytes.size(), 16u * 8u * 4u);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba.bytes[static_cast<std::size_t>(c)], rgb[c], 4) << c;
      EXPECT_EQ(rgba.bytes[3], 255);
      const auto straight = ReferenceAssetImporter::decodeRGBA8(jpeg, "print.jpg");
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(straight.bytes[static_cast<std::size_t>(c)], rgb[c], 4) << c;
    }
  }
}

TEST(PictureDecoding, DeclaredSizesBeyondTheBudgetAreRefusedBeforeDecoding) {
  // The budget holds the largest picture a lane makes, and nothing larger.
  EXPECT_EQ(G::maximumDecodedPixels, 16384ull * 16384ull);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string declared;
  };
  const std::vector<Case> cases = {
      {"PNG 20000x20000", declaredPNG(20000, 20000), "20000x20000"},
      {"PNG 16385x16384", declaredPNG(16385, 16384), "16385x16384"},
      {"PNG 16384x16385", declaredPNG(16384, 16385), "16384x16385"},
      {"JPEG 17490x18760", declaredJPEG(17490, 18760), "17490x18760"},
      {"JPEG 16385x16384", declaredJPEG(16385, 16384), "16385x16384"},
  };
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir / "refs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = codecError(c.bytes);
    EXPECT_NE(error.find("declares " + c.declared + " pixels, more than the 268435456"), std::string::npos) << error;
    try {
      importer.importPicture(c.bytes, "tiny.png", ReferenceAssetID("T"));
      ADD_FAILURE() << "imported";
    } catch (const ReferenceAssetImportError& e) {
      EXPECT_STREQ(e.what(), "Couldn\u2019t decode picture: tiny.png");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "refs"));
}

TEST(PictureDecoding, TruncatedAndCorruptDataAreErrors) {
  const auto jpeg = G::encodeJPEG(*gradient(64, 48));
  const auto png = G::encodePNG(*gradient(64, 48));
  ASSERT_EQ(codecError(jpeg), "decoded");
  ASSERT_EQ(codecError(png), "decoded");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"JPEG cut in half", {jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2)}},
      {"JPEG without its end marker", {jpeg.begin(), jpeg.end() - 2}},
      {"PNG cut in half", {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)}},
      // A small JPEG that declares a large picture in the budget: its data ends at once.
      {"JPEG declaring 4000x3000 with 16x16 of data", declaredJPEG(4000, 3000)},
      {"PNG declaring 4000x3000 with one byte of data", declaredPNG(4000, 3000)},
  };
  // Garbage inside the entropy-coded data of the JPEG, halfway between its scan header and its end.
  std::size_t scan = 0;
  for (std::size_t i = 2; i + 3 < jpeg.size() && scan == 0; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  ASSERT_GT(scan, 0u);
  ASSERT_GT(jpeg.size() - scan, 64u);
  std::vector<std::uint8_t> corrupt = jpeg;
  const std::size_t at = scan + (jpeg.size() - scan) / 2;
  for (std::size_t i = at; i < at + 24; ++i) corrupt[i] = 0xFF;
  corrupt[at + 24] = 0xD0;  // a restart marker where none belongs
  cases.push_back({"JPEG with corrupt scan data", corrupt});

  for (const Case& c : cases) {
    EXPECT_NE(codecError(c.bytes), "decoded") << c.name;
    try {
      ReferenceAssetImporter::decodeRGBA8(c.bytes, "broken");
      ADD_FAILURE() << c.name << " decoded";
    } catch (const ReferenceAssetImportError& e) {
      EXPECT_EQ(e.kind(), Kind::undecodableImage) << c.name;
    }
  }
}
