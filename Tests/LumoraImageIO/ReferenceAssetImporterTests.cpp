#include <gtest/gtest.h>

#include "LumoraImageIO/ReferenceAssetImporter.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraImageIO;
namespace G = Platform::Graphics;
using LumoraDomain::ReferenceAssetID;
using Kind = ReferenceAssetImportError::Kind;

namespace {

G::ImageRef gradient(std::int64_t w, std::int64_t h, G::AlphaInfo info = G::AlphaInfo::noneSkipLast) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t i = 0; i < w * h; ++i) {
    bytes[static_cast<std::size_t>(i * 4)] = static_cast<std::uint8_t>(i % w * 5);
    bytes[static_cast<std::size_t>(i * 4 + 1)] = static_cast<std::uint8_t>(i / w * 7);
    bytes[static_cast<std::size_t>(i * 4 + 2)] = 40;
    bytes[static_cast<std::size_t>(i * 4 + 3)] = info == G::AlphaInfo::last ? static_cast<std::uint8_t>(i % 256) : 255;
  }
  return G::Image::rgba8(w, h, std::move(bytes), info);
}

// A JPEG carrying an EXIF orientation in its APP1 segment.
std::vector<std::uint8_t> jpegWithOrientation(std::int64_t w, std::int64_t h, std::uint16_t orientation) {
  auto jpeg = G::encodeJPEG(*gradient(w, h));
  std::vector<std::uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                    static_cast<std::uint8_t>(orientation >> 8), static_cast<std::uint8_t>(orientation), 0, 0,
                                    0, 0, 0, 0};
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<std::uint8_t>(length >> 8);
  app1[3] = static_cast<std::uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

ReferenceAssetImportError importError(const ReferenceAssetImporter& importer, const std::vector<std::uint8_t>& data,
                                      const std::string& name) {
  try {
    importer.importPicture(data, name, ReferenceAssetID("A"));
  } catch (const ReferenceAssetImportError& e) {
    return e;
  }
  ADD_FAILURE() << "import succeeded";
  return ReferenceAssetImportError(Kind::writeFailed, "");
}

template <class F>
ReferenceAssetImportError errorOf(F&& f) {
  try {
    f();
  } catch (const ReferenceAssetImportError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return ReferenceAssetImportError(Kind::writeFailed, "");
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(ReferenceAssetImporter, TypesComeFromTheBytes) {
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir / "refs");
  const std::vector<std::vector<std::uint8_t>> others = {
      bytesOf("GIF89a\x01\x00\x01\x00"), bytesOf(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)),
      bytesOf(std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16)), bytesOf("BM\x36\0\0\0"),
      bytesOf(std::string("II*\0\x08\0\0\0", 8))};
  for (const auto& data : others) {
    auto e = importError(importer, data, "holiday.png");
    EXPECT_STREQ(e.what(), "PNG or JPEG required: holiday.png");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "refs"));  // nothing written

  auto jpeg = G::encodeJPEG(*gradient(12, 8));
  auto descriptor = importer.importPicture(jpeg, "holiday.png", ReferenceAssetID("A1"));
  EXPECT_EQ(descriptor.filename, "A1.jpeg");
  EXPECT_EQ(descriptor.originalFilename, "holiday.png");
  EXPECT_EQ(descriptor.pixelDimensions, (LumoraDomain::PixelDimensions{12, 8}));
  EXPECT_TRUE(descriptor.state.isReady());
  EXPECT_EQ(bytesOf(TestSupport::readFile(dir / "refs" / "A1.jpeg")), jpeg);  // stored unchanged
  EXPECT_EQ(*descriptor.thumbnailReference, (dir / "refs" / "A1.jpeg").string());

  EXPECT_STREQ(importError(importer, {}, "empty.png").what(), "Couldn\u2019t decode picture: empty.png");
  EXPECT_STREQ(importError(importer, bytesOf("\x89PNG\r\n\x1a\nbroken"), "cut.png").what(),
               "Couldn\u2019t decode picture: cut.png");
}

TEST(ReferenceAssetImporter, TurnsPicturesUpright) {
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir.path());
  auto descriptor = importer.importPicture(jpegWithOrientation(40, 30, 6), "side.jpg", ReferenceAssetID("B"));
  EXPECT_EQ(descriptor.pixelDimensions, (LumoraDomain::PixelDimensions{30, 40}));
  auto stored = G::decodeImage(bytesOf(TestSupport::readFile(dir / "B.jpeg")));
  EXPECT_EQ(stored.image->width(), 30);
  EXPECT_EQ(stored.image->height(), 40);
  EXPECT_EQ(stored.orientation, std::nullopt);

  auto plain = jpegWithOrientation(40, 30, 1);
  importer.importPicture(plain, "up.jpg", ReferenceAssetID("C"));
  EXPECT_EQ(bytesOf(TestSupport::readFile(dir / "C.jpeg")), plain);
  // Values outside 1-8 (0 occurs in real camera files) name no turn: the picture is upright.
  for (std::uint16_t meaningless : {0, 9, 0xFFFF}) {
    auto file = jpegWithOrientation(6, 4, meaningless);
    auto odd = importer.importPicture(file, "odd.jpg", ReferenceAssetID("O"));
    EXPECT_EQ(odd.pixelDimensions, (LumoraDomain::PixelDimensions{6, 4})) << meaningless;
    EXPECT_EQ(bytesOf(TestSupport::readFile(dir / "O.jpeg")), file) << meaningless;
  }
  // The redraw table: orientation 6 turns clockwise, so output (x, y) reads source (y, H-1-x).
  auto source = gradient(3, 2);
  auto turned = ReferenceAssetImporter::upright(source, 6);
  ASSERT_EQ(turned->width(), 2);
  EXPECT_EQ(turned->bytes()[0], source->bytes()[(1 * 3 + 0) * 4]);
  auto flipped = ReferenceAssetImporter::upright(source, 2);
  EXPECT_EQ(flipped->bytes()[0], source->bytes()[2 * 4]);
}

TEST(ReferenceAssetImporter, StoredNamesAndRemoval) {
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir.path());
  for (std::string name : {"", ".", "..", "a/b.png"}) {
    auto e = errorOf([&] { importer.storedFileURL(name); });
    EXPECT_EQ(std::string(e.what()), "Picture storage failed: Invalid stored picture filename: " + name);
  }
  LumoraDomain::ReferenceAssetDescriptor gone{ReferenceAssetID("G"), "G.png", {}, {}, {}, LumoraDomain::ReferenceAssetState::none()};
  EXPECT_NO_THROW(importer.removeStoredPicture(gone));
  std::filesystem::create_directory(dir / "F.png");
  LumoraDomain::ReferenceAssetDescriptor folder{ReferenceAssetID("F"), "F.png", {}, {}, {}, LumoraDomain::ReferenceAssetState::none()};
  auto e = errorOf([&] { importer.removeStoredPicture(folder); });
  const std::string path = (dir / "F.png").string();
  EXPECT_EQ(std::string(e.what()), "Picture storage failed: " + path + ": Stored picture is not a file: " + path);

  auto png = G::encodePNG(*gradient(5, 5));
  auto d = importer.importPicture(png, "x.png", ReferenceAssetID("X"));
  importer.removeStoredPicture(d);
  EXPECT_FALSE(std::filesystem::exists(dir / "X.png"));
}

TEST(ReferenceAssetImporter, ReadingBackAndDecoding) {
  TestSupport::TemporaryDirectory dir;
  ReferenceAssetImporter importer(dir.path());
  TestSupport::writeFile(dir / "E.png", "");
  LumoraDomain::ReferenceAssetDescriptor empty{ReferenceAssetID("E"), "E.png", {}, {}, {}, LumoraDomain::ReferenceAssetState::none()};
  EXPECT_STREQ(errorOf([&] { importer.readData(empty); }).what(), "Couldn\u2019t decode picture: E.png");

  // thumbnailReference wins over filename.
  auto png = G::encodePNG(*gradient(6, 4, G::AlphaInfo::last));
  TestSupport::writeFile(dir / "elsewhere.png", std::string(png.begin(), png.end()));
  LumoraDomain::ReferenceAssetDescriptor pointed{ReferenceAssetID("E"), "E.png", {}, (dir / "elsewhere.png").string(), {}, LumoraDomain::ReferenceAssetState::none()};
  EXPECT_EQ(importer.readData(pointed), png);
  EXPECT_EQ(importer.decodedPixels(pointed).width, 6);

  // A straight-alpha 8-bit PNG decodes to exactly its stored bytes.
  auto straight = ReferenceAssetImporter::decodeRGBA8(png, "s.png");
  EXPECT_EQ(straight.bytes, gradient(6, 4, G::AlphaInfo::last)->bytes());
  // A 16-bit PNG with alpha has no exact path.
  auto deep = G::Image::make(2, 1, 16, G::ColorModel::rgb, G::AlphaInfo::last, 16, std::vector<std::uint8_t>(16, 0x80));
  auto e = errorOf([&] { ReferenceAssetImporter::decodeRGBA8(G::encodePNG(*deep), "deep.png"); });
  EXPECT_EQ(e.kind(), Kind::unsupportedAlphaLayout);
  EXPECT_EQ(e.text().rfind("deep.png: alpha-bearing image decoded as ", 0), 0u);
  // An opaque JPEG decodes with every alpha 255.
  auto opaque = ReferenceAssetImporter::decodeRGBA8(G::encodeJPEG(*gradient(9, 9)), "o.jpg");
  for (std::size_t i = 3; i < opaque.bytes.size(); i += 4) ASSERT_EQ(opaque.bytes[i], 255);

  std::vector<std::uint8_t> pixels = {100, 50, 20, 128, 9, 9, 9, 0, 1, 2};
  ReferenceAssetImporter::unpremultiply(pixels);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{199, 99, 39, 128, 9, 9, 9, 0, 1, 2}));
}
