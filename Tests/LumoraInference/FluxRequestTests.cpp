#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BImageInput.h"
#include "LumoraInference/FluxKlein4BNativeRequest.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Graphics/Image.h"
#include "Platform/Graphics/ImageCodec.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BImageGeometry;
using LumoraInference::FluxKlein4BImageInput;
using LumoraInference::FluxKlein4BNativeRequest;
using VAETesting::reasonOf;
using Mode = FluxKlein4BNativeRequest::Mode;
namespace G = Platform::Graphics;

namespace {

// Red counts columns, green rows: every pixel says where it came from.
G::ImageRef gradient(int64_t w, int64_t h, uint8_t alpha = 255) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &bytes[static_cast<size_t>((y * w + x) * 4)];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 40;
      p[3] = alpha;
    }
  }
  return G::Image::rgba8(w, h, std::move(bytes), G::AlphaInfo::last);
}

std::vector<uint8_t> png(int64_t w, int64_t h, uint8_t alpha = 255) { return G::encodePNG(*gradient(w, h, alpha)); }

// A JPEG carrying an EXIF orientation in its APP1 segment.
std::vector<uint8_t> jpegWithOrientation(int64_t w, int64_t h, uint16_t orientation) {
  auto jpeg = G::encodeJPEG(*gradient(w, h), 100);
  std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                               static_cast<uint8_t>(orientation >> 8), static_cast<uint8_t>(orientation), 0, 0,
                               0, 0, 0, 0};
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const size_t length = app1.size() - 2;
  app1[2] = static_cast<uint8_t>(length >> 8);
  app1[3] = static_cast<uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

const uint8_t* pixel(const FluxKlein4BImageInput& image, int64_t x, int64_t y) {
  return &image.rgba[static_cast<size_t>((y * image.width + x) * 4)];
}

FluxKlein4BImageInput raster(int64_t w, int64_t h) {
  return FluxKlein4BImageInput(std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 7), w, h);
}

}  // namespace

TEST(FluxImageInput, DecodesAnUnorientedPictureAsItIs) {
  const auto data = png(96, 64);
  const auto metadata = FluxKlein4BImageInput::Metadata::read(data, "a");
  EXPECT_EQ(metadata.orientation, 1);
  EXPECT_EQ(metadata.encodedGeometry, FluxKlein4BImageGeometry(96, 64));
  EXPECT_EQ(metadata.geometry, FluxKlein4BImageGeometry(96, 64));
  const auto image = FluxKlein4BImageInput::decode(data, "a");
  ASSERT_EQ(image.width, 96);
  ASSERT_EQ(image.height, 64);
  EXPECT_EQ(image.rgba.size(), 96u * 64 * 4);
  EXPECT_EQ(pixel(image, 5, 9)[0], 5);
  EXPECT_EQ(pixel(image, 5, 9)[1], 9);
  EXPECT_EQ(pixel(image, 5, 9)[2], 40);
}

TEST(FluxImageInput, AppliesTheStoredOrientationWithoutResampling) {
  // Orientation 6 turns clockwise: output (x, y) reads stored (y, H - 1 - x).
  const auto data = jpegWithOrientation(128, 64, 6);
  const auto metadata = FluxKlein4BImageInput::Metadata::read(data, "turned");
  EXPECT_EQ(metadata.orientation, 6);
  EXPECT_EQ(metadata.encodedGeometry, FluxKlein4BImageGeometry(128, 64));
  EXPECT_EQ(metadata.geometry, FluxKlein4BImageGeometry(64, 128));
  const auto image = FluxKlein4BImageInput::decode(data, "turned");
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 128);
  // JPEG is lossy: compare the gradient within a small margin.
  for (auto [x, y] : {std::pair<int64_t, int64_t>{10, 20}, {50, 100}, {0, 127}}) {
    EXPECT_NEAR(pixel(image, x, y)[0], y, 6) << x << "," << y;
    EXPECT_NEAR(pixel(image, x, y)[1], 63 - x, 6) << x << "," << y;
  }
}

TEST(FluxImageInput, RefusesBadOrientationsAndFiles) {
  for (uint16_t orientation : {0, 9}) {
    const auto data = jpegWithOrientation(64, 64, orientation);
    EXPECT_EQ(reasonOf([&] { FluxKlein4BImageInput::decode(data, "odd"); }), "Invalid FLUX picture orientation: odd");
    EXPECT_EQ(reasonOf([&] { FluxKlein4BImageInput::Metadata::read(data, "odd"); }),
              "Invalid FLUX picture orientation: odd");
  }
  const std::vector<uint8_t> garbage{1, 2, 3, 4, 5};
  const std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  for (const auto* data : {&garbage, &gif}) {
    EXPECT_EQ(reasonOf([&] { FluxKlein4BImageInput::decode(*data, "x"); }),
              "Native FLUX source/reference must be a readable single-frame image: x");
  }
  EXPECT_EQ(reasonOf([&] { FluxKlein4BImageInput::decode(png(1000, 768), "x"); }),
            "Native FLUX requires original64...4096 dimensions divisible16, got 1000x768; no hidden resize");
}

TEST(FluxImageInput, CompositesTransparencyOverWhite) {
  const auto image = FluxKlein4BImageInput::decode(png(64, 64, 0), "clear");
  for (int c = 0; c < 4; ++c) EXPECT_EQ(pixel(image, 17, 3)[c], 255);
  const auto half = FluxKlein4BImageInput::decode(png(64, 64, 128), "half");
  // 40 blue at half cover over white: about 40 * 0.5 + 255 * 0.5.
  EXPECT_NEAR(pixel(half, 17, 3)[2], 148, 2);
}

TEST(FluxImageInput, WrapsOnlyWholeRastersOfAValidSize) {
  EXPECT_NO_THROW(raster(64, 80));
  const std::string sentence = "FLUX source/reference raster must retain actual64...4096 dimensions divisible16";
  EXPECT_EQ(reasonOf([] { FluxKlein4BImageInput(std::vector<uint8_t>(64 * 64 * 4 - 1), 64, 64); }), sentence);
  EXPECT_EQ(reasonOf([] { FluxKlein4BImageInput(std::vector<uint8_t>(60 * 64 * 4), 60, 64); }),
            "Native FLUX requires original64...4096 dimensions divisible16, got 60x64; no hidden resize");
}

TEST(FluxNativeRequest, AdmitsWithItsPlanAndKeepsThePromptAsGiven) {
  FluxKlein4BNativeRequest request("  a red fox \n", Mode::edit, 512, 512, 42, {raster(256, 256)});
  EXPECT_EQ(request.prompt, "  a red fox \n");
  EXPECT_EQ(request.plan, LumoraInference::FluxKlein4BRequestPlan(Mode::edit, 512, 512, {FluxKlein4BImageGeometry(256, 256)}));
  EXPECT_EQ(request.seed, 42u);
  EXPECT_EQ(request.pictures.size(), 1u);
}

TEST(FluxNativeRequest, RefusesInTheOrderOfItsChecks) {
  EXPECT_EQ(reasonOf([] { FluxKlein4BNativeRequest(" \n\t ", Mode::generate, 512, 512, 1, {}); }),
            "Native FLUX prompt must not be empty");
  // The count rule comes after the prompt and picture checks.
  EXPECT_EQ(reasonOf([] { FluxKlein4BNativeRequest("fox", Mode::generate, 512, 512, 1, {raster(64, 64)}); }),
            "Native FLUX mode or ordered source/reference count differs");
  EXPECT_EQ(reasonOf([] { FluxKlein4BNativeRequest("fox", Mode::edit, 512, 512, 1, {}); }),
            "Native FLUX mode or ordered source/reference count differs");
  EXPECT_EQ(reasonOf([] { FluxKlein4BNativeRequest("", Mode::edit, 512, 512, 1, {}); }),
            "Native FLUX prompt must not be empty");
}
