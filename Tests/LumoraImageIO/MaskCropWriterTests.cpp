#include <gtest/gtest.h>

#include <algorithm>

#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraImageIO/ImageMaskRasterizer.h"
#include "LumoraImageIO/LumoraCenterCrop.h"
#include "LumoraImageIO/LumoraImageIOError.h"
#include "LumoraImageIO/LumoraPNGWriter.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraImageIO;
using LumoraDomain::ImageMaskDrawing;
using LumoraDomain::ImageMaskPoint;
using LumoraDomain::ImageMaskStroke;
namespace G = Platform::Graphics;

namespace {

ImageMaskDrawing drawing(std::int64_t w, std::int64_t h, std::vector<ImageMaskStroke> strokes) {
  ImageMaskDrawing d;
  d.sourceID = LumoraDomain::ReferenceAssetID("source");
  d.dimensions = {w, h};
  d.strokes = std::move(strokes);
  return d;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> rgbaPattern(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      auto* p = out.data() + (y * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = static_cast<std::uint8_t>(255 - x % 7);
    }
  }
  return out;
}

template <class E, class F>
E errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected error not thrown");
}

}  // namespace

TEST(ImageMaskRasterizer, SinglePointDrawsAnAntialiasedCircle) {
  auto d = drawing(640, 480, {ImageMaskStroke{{{0.5, 0.25}}, 0.1, false}});
  auto raster = ImageMaskRasterizer::rasterize(d);
  auto at = [&](int x, int y) { return raster[static_cast<std::size_t>(y * 640 + x)]; };
  // Diameter 48 around (320, 120): inside white, outside black, edge gray.
  EXPECT_EQ(at(320, 120), 255);
  EXPECT_EQ(at(320 + 22, 120), 255);
  EXPECT_EQ(at(320 + 26, 120), 0);
  EXPECT_EQ(at(320, 120 - 26), 0);
  int partial = 0;
  for (std::uint8_t v : raster) partial += v > 0 && v < 255;
  EXPECT_GT(partial, 0);
  auto png = ImageMaskRasterizer::pngData(d);
  ASSERT_TRUE(png);
  auto decoded = G::decodeImage(*png);
  EXPECT_EQ(decoded.image->width(), 640);
  EXPECT_EQ(decoded.image->colorModel(), G::ColorModel::gray);
  EXPECT_EQ(decoded.image->bytes(), raster);
}

TEST(ImageMaskRasterizer, TopLeftOriginAndPolylines) {
  auto d = drawing(100, 50, {ImageMaskStroke{{{0, 0}, {0.5, 0}}, 0.2, false}});
  auto raster = ImageMaskRasterizer::rasterize(d);
  EXPECT_EQ(raster[0], 255);                 // row 0 is the top
  EXPECT_EQ(raster[49 * 100 + 0], 0);        // not the bottom
  EXPECT_EQ(raster[2 * 100 + 40], 255);      // along the line
  EXPECT_EQ(raster[2 * 100 + 70], 0);        // past its round cap
}

TEST(ImageMaskRasterizer, NothingPaintedGivesNoPicture) {
  ImageMaskStroke paint{{{0.3, 0.3}, {0.6, 0.6}}, 0.05, false};
  ImageMaskStroke erase = paint;
  erase.erases = true;
  erase.width = 0.2;  // covers the painting and its antialiased edge
  EXPECT_EQ(ImageMaskRasterizer::pngData(drawing(64, 64, {erase})), std::nullopt);
  EXPECT_EQ(ImageMaskRasterizer::pngData(drawing(64, 64, {paint, erase})), std::nullopt);
  EXPECT_EQ(ImageMaskRasterizer::pngData(drawing(64, 64, {})), std::nullopt);
  EXPECT_TRUE(ImageMaskRasterizer::pngData(drawing(64, 64, {erase, paint})));
}

TEST(ImageMaskRasterizer, InvalidDrawingsFailValidation) {
  auto error = errorOf<LumoraDomain::GenerationValidationError>(
      [] { ImageMaskRasterizer::pngData(drawing(0, 10, {})); });
  EXPECT_EQ(error.issues().at(0).message, "The mask drawing is invalid. Draw it again.");
  EXPECT_THROW(ImageMaskRasterizer::pngData(drawing(10, 10, {ImageMaskStroke{{{1.5, 0}}, 0.1, false}})),
               LumoraDomain::GenerationValidationError);
}

TEST(LumoraCenterCrop, BufferCrops) {
  auto pattern = rgbaPattern(1025, 4);
  auto cut = LumoraCenterCrop::crop(pattern, 1025, 4, 1024, 4);
  EXPECT_EQ(cut.size(), 1024u * 4 * 4);
  EXPECT_EQ(cut[0], 0);  // x = 0: the rightmost column went
  auto wider = rgbaPattern(1026, 3);
  auto cut2 = LumoraCenterCrop::crop(wider, 1026, 3, 1024, 1);
  EXPECT_EQ(cut2[0], 1);  // x = 1, row 1
  EXPECT_EQ(cut2[1], 1);
  EXPECT_EQ(LumoraCenterCrop::centeredOrigin(5, 8, 2, 3), (std::pair<std::int64_t, std::int64_t>{1, 2}));

  std::vector<std::uint8_t> shortBuffer(10 * 10 * 4 - 1);
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::crop(shortBuffer, 10, 10, 5, 5); }),
            LumoraCenterCropError::byteCountMismatch(400, 399));
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::crop(shortBuffer, 0, 10, 5, 5); }),
            LumoraCenterCropError::targetOutsideCanvas(5, 5, 0, 10));
  std::vector<std::uint8_t> full(400);
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::crop(full, 10, 10, 0, 5); }),
            LumoraCenterCropError::targetOutsideCanvas(0, 5, 10, 10));
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::crop(shortBuffer, 10, 10, 0, 5); }).kind(),
            LumoraCenterCropError::Kind::byteCountMismatch);
}

TEST(LumoraCenterCrop, FileCropReplacesWholeOrNotAtAll) {
  TestSupport::TemporaryDirectory dir;
  const auto file = dir / "result.png";
  LumoraPNGWriter::write(rgbaPattern(21, 10), 21, 10, file);
  LumoraCenterCrop::cropFile(file, 8, 4);
  auto decoded = G::decodeImage(bytesOf(TestSupport::readFile(file)));
  EXPECT_EQ(decoded.image->width(), 8);
  EXPECT_EQ(decoded.image->height(), 4);
  EXPECT_EQ(decoded.image->bytes()[0], 6);  // x = (21 - 8) / 2
  EXPECT_EQ(decoded.image->bytes()[1], 3);  // y = (10 - 4) / 2

  const std::string before = TestSupport::readFile(file);
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::cropFile(file, 9, 4); }),
            LumoraCenterCropError::targetOutsideCanvas(9, 4, 8, 4));
  // A GIF is not a picture this crop reads; an animated PNG holds more than one image.
  TestSupport::writeFile(dir / "anim.png", before.substr(0, 33) + std::string("\0\0\0\x08" "acTL\0\0\0\x02\0\0\0\0\0\0\0\0", 20) +
                                               before.substr(33));
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::cropFile(dir / "anim.png", 2, 2); }),
            LumoraCenterCropError::unreadableImage((dir / "anim.png").string()));
  TestSupport::writeFile(dir / "a.gif", "GIF89a....");
  EXPECT_EQ(errorOf<LumoraCenterCropError>([&] { LumoraCenterCrop::cropFile(dir / "a.gif", 1, 1); }).kind(),
            LumoraCenterCropError::Kind::unreadableImage);
  EXPECT_EQ(TestSupport::readFile(file), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // no staged file left behind
}

TEST(LumoraPNGWriter, WritesExactPixelsAndRefusesBadInput) {
  TestSupport::TemporaryDirectory dir;
  auto pixels = rgbaPattern(7, 5);
  LumoraPNGWriter::write(pixels, 7, 5, dir / "out.png");
  auto decoded = G::decodeImage(bytesOf(TestSupport::readFile(dir / "out.png")));
  EXPECT_EQ(decoded.image->alphaInfo(), G::AlphaInfo::last);
  EXPECT_EQ(decoded.image->bytes(), pixels);

  EXPECT_EQ(errorOf<LumoraImageIOError>([&] { LumoraPNGWriter::write({}, 0, 5, dir / "x.png"); }),
            LumoraImageIOError::invalidDimensions(0, 5));
  EXPECT_EQ(errorOf<LumoraImageIOError>([&] { LumoraPNGWriter::write(pixels, 7, 6, dir / "x.png"); }),
            LumoraImageIOError::byteCountMismatch(168, 140));
  EXPECT_EQ(errorOf<LumoraImageIOError>(
                [&] { LumoraPNGWriter::write(pixels, std::int64_t{1} << 31, std::int64_t{1} << 31, dir / "x.png"); })
                .kind(),
            LumoraImageIOError::Kind::invalidDimensions);
  // A failed write leaves the earlier file whole and nothing beside it.
  const std::string before = TestSupport::readFile(dir / "out.png");
  EXPECT_EQ(errorOf<LumoraImageIOError>([&] { LumoraPNGWriter::write(pixels, 7, 5, dir / "missing" / "out.png"); }),
            LumoraImageIOError::destinationCreationFailed((dir / "missing" / "out.png").string()));
  std::filesystem::create_directory(dir / "folder.png");
  EXPECT_EQ(errorOf<LumoraImageIOError>([&] { LumoraPNGWriter::write(pixels, 7, 5, dir / "folder.png"); }).kind(),
            LumoraImageIOError::Kind::finalizationFailed);
  EXPECT_EQ(TestSupport::readFile(dir / "out.png"), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}
