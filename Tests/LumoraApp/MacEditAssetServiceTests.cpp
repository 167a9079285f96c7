#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTesting.h"
#include "LumoraApp/MacEditAssetService.h"
#include "LumoraDomain/GenerationValidationError.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Lumora::MacEditAssetService;
using LumoraDomain::ImageMaskDrawing;
using LumoraDomain::ImageMaskStroke;
using LumoraImageIO::ReferenceAssetImportError;

ImageMaskDrawing drawing(std::vector<ImageMaskStroke> strokes) {
  return ImageMaskDrawing{LumoraDomain::ReferenceAssetID("source"), LumoraDomain::PixelDimensions{40, 30},
                          std::move(strokes)};
}

ImageMaskStroke stroke(bool erases, std::vector<LumoraDomain::ImageMaskPoint> points, double width = 0.2) {
  return ImageMaskStroke{std::move(points), width, erases};
}

class EditAssetServiceTests : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root_{"lumora-assets"};
  fs::path assets_ = root_.path() / "Lumora" / "ReferenceAssets";
  MacEditAssetService service_{LumoraImageIO::ReferenceAssetImporter(assets_)};
};

TEST_F(EditAssetServiceTests, MaskSelectingNothingIsNotStored) {
  const std::vector<std::vector<ImageMaskStroke>> empty = {
      {},
      {stroke(true, {{0.5, 0.5}})},
      {stroke(true, {{0.1, 0.1}, {0.9, 0.9}}), stroke(true, {{0.5, 0.5}})},
  };
  for (const auto& strokes : empty) EXPECT_EQ(std::nullopt, service_.saveMask(drawing(strokes), "mask"));
  EXPECT_FALSE(fs::exists(assets_));

  // A malformed drawing is refused with its own error, before anything is written.
  EXPECT_THROW(service_.saveMask(drawing({stroke(false, {{0.5, 0.5}}, 0.0)}), "mask"),
               LumoraDomain::GenerationValidationError);
  EXPECT_THROW(service_.saveMask(drawing({stroke(false, {})}), "mask"), LumoraDomain::GenerationValidationError);
  EXPECT_FALSE(fs::exists(assets_));
}

TEST_F(EditAssetServiceTests, MaskIsStoredAsAPNGAssetAndASecondSaveReplacesIt) {
  const auto first = service_.saveMask(drawing({stroke(false, {{0.2, 0.2}})}), "6F0C");
  ASSERT_TRUE(first);
  EXPECT_EQ("6F0C", first->id.rawValue);
  EXPECT_EQ("6F0C.png", first->filename);
  EXPECT_EQ("Mask.png", first->originalFilename);
  EXPECT_EQ((assets_ / "6F0C.png").string(), first->thumbnailReference);
  EXPECT_EQ((LumoraDomain::PixelDimensions{40, 30}), first->pixelDimensions);
  EXPECT_EQ(LumoraDomain::ReferenceAssetState::ready(), first->state);
  const auto firstBytes = service_.assetData(*first);

  const auto second = service_.saveMask(drawing({stroke(false, {{0.8, 0.8}}, 0.5)}), "6F0C");
  ASSERT_TRUE(second);
  const auto secondBytes = service_.assetData(*second);
  EXPECT_NE(firstBytes, secondBytes);
  EXPECT_EQ(std::vector<std::string>{"6F0C.png"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(assets_)) names.push_back(entry.path().filename().string());
    return names;
  }());
  const auto decoded = Platform::Graphics::decodeImage(secondBytes);
  EXPECT_EQ(Platform::Graphics::ImageType::png, decoded.type);
  EXPECT_EQ(40, decoded.image->width());
  EXPECT_EQ(30, decoded.image->height());
}

TEST_F(EditAssetServiceTests, SourcesAreCheckedCopiedReadAndRemoved) {
  TestSupport::writeFile(root_ / "beach.png", pngBytes(12, 8));
  const auto asset = service_.importSource(root_ / "beach.png", "A1");
  EXPECT_EQ("A1.png", asset.filename);
  EXPECT_EQ("beach.png", asset.originalFilename);
  EXPECT_EQ((LumoraDomain::PixelDimensions{12, 8}), asset.pixelDimensions);
  EXPECT_EQ(pngBytes(12, 8), TestSupport::readFile(assets_ / "A1.png"));
  const auto data = service_.assetData(asset);
  EXPECT_EQ(pngBytes(12, 8), std::string(data.begin(), data.end()));

  service_.removeAsset(asset);
  EXPECT_FALSE(fs::exists(assets_ / "A1.png"));
  EXPECT_NO_THROW(service_.removeAsset(asset));  // already gone counts as removed
  const auto unreadable = errorOf<ReferenceAssetImportError>([&] { service_.assetData(asset); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(0u, std::string(unreadable->what()).rfind("Couldn’t read picture: " + (assets_ / "A1.png").string(), 0))
      << unreadable->what();

  struct Case {
    const char* file;
    std::string contents;
    std::string id;
    std::string expected;
  };
  const Case refusals[] = {
      {"anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "B2", "PNG or JPEG required: anim.gif"},
      {"noise.png", "not a picture at all", "B3", "Couldn’t decode picture: noise.png"},
      {"ok.png", pngBytes(4, 4), "a/b", "Picture storage failed: Invalid stored picture filename: a/b.png"},
  };
  for (const Case& c : refusals) {
    TestSupport::writeFile(root_ / c.file, c.contents);
    const auto error = errorOf<ReferenceAssetImportError>([&] { service_.importSource(root_ / c.file, c.id); });
    ASSERT_TRUE(error) << c.file;
    EXPECT_EQ(c.expected, std::string(error->what()));
  }
  const auto missing = errorOf<ReferenceAssetImportError>([&] { service_.importSource(root_ / "absent.png", "C"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(0u, std::string(missing->what()).rfind("Couldn’t read picture: " + (root_ / "absent.png").string(), 0));
}

}  // namespace
