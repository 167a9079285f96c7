#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LumoraDomain/EditMode.h"
#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraDomain/ImageMaskDrawing.h"
#include "LumoraDomain/ImagePictureCapabilities.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

ImageMaskStroke stroke(double width, std::vector<ImageMaskPoint> points = {{0.5, 0.5}}, bool erases = false) {
  return {std::move(points), width, erases};
}

// Empty when the drawing is valid, else the thrown error's text.
std::string validationOf(std::int64_t width, std::int64_t height, const std::vector<ImageMaskStroke>& strokes) {
  try {
    ImageMaskDrawing::validatedDimensions(width, height, strokes);
    return {};
  } catch (const GenerationValidationError& e) {
    EXPECT_EQ(1u, e.issues().size());
    EXPECT_EQ(1u, e.issues(GenerationField::editMode).size());
    return e.what();
  }
}

const std::string kInvalid = "The mask drawing is invalid. Draw it again.";

}  // namespace

TEST(ImageMaskDrawing, Validation) {
  struct Case {
    const char* what;
    std::int64_t width, height;
    std::vector<ImageMaskStroke> strokes;
    bool valid;
  };
  const Case cases[] = {
      {"no strokes", 1024, 768, {}, true},
      {"width exactly 1, corner points", 1, 1, {stroke(1.0, {{0, 0}, {1, 1}})}, true},
      {"area just fits", kMax, 1, {}, true},
      {"zero width", 0, 768, {}, false},
      {"negative height", 10, -1, {}, false},
      {"area overflows", std::int64_t{1} << 32, std::int64_t{1} << 31, {}, false},
      {"area overflows at the top", kMax, 2, {}, false},
      {"brush 0", 8, 8, {stroke(0.0)}, false},
      {"brush negative", 8, 8, {stroke(-0.1)}, false},
      {"brush above 1", 8, 8, {stroke(1.0000001)}, false},
      {"brush infinite", 8, 8, {stroke(kInf)}, false},
      {"brush NaN", 8, 8, {stroke(kNaN)}, false},
      {"no points", 8, 8, {stroke(0.2, {})}, false},
      {"eraser without points", 8, 8, {stroke(0.2, {}, true)}, false},
      {"x below 0", 8, 8, {stroke(0.2, {{-0.0001, 0.5}})}, false},
      {"y above 1", 8, 8, {stroke(0.2, {{0.5, 1.0001}})}, false},
      {"NaN coordinate", 8, 8, {stroke(0.2, {{0.5, kNaN}})}, false},
      {"infinite coordinate", 8, 8, {stroke(0.2, {{-kInf, 0.5}})}, false},
      {"bad point in a later stroke", 8, 8, {stroke(0.2), stroke(0.2, {{0.1, 0.1}, {2, 0}}, true)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.valid ? "" : kInvalid, validationOf(c.width, c.height, c.strokes));
  }

  ImageMaskDrawing drawing{ReferenceAssetID("src"), {0, 10}, {}};
  EXPECT_THROW(drawing.validate(), GenerationValidationError);
  drawing.dimensions = {10, 10};
  EXPECT_NO_THROW(drawing.validate());
}

TEST(ImageMaskDrawing, PaintedArea) {
  ImageMaskDrawing drawing{ReferenceAssetID("src"), {64, 64}, {}};
  EXPECT_FALSE(drawing.hasPaintedArea());
  drawing.strokes = {stroke(0.1, {{0.2, 0.2}}, true), stroke(0.1, {{0.3, 0.3}}, true)};
  EXPECT_FALSE(drawing.hasPaintedArea());
  drawing.strokes.push_back(stroke(0.1, {}, false));
  EXPECT_FALSE(drawing.hasPaintedArea());
  drawing.strokes.push_back(stroke(0.1, {{0.4, 0.4}}, false));
  EXPECT_TRUE(drawing.hasPaintedArea());
}

TEST(ImageMaskDrawing, JsonRoundTripWithoutValidation) {
  ImageMaskDrawing drawing{ReferenceAssetID("A-1"),
                           {640, 480},
                           {stroke(0.25, {{0, 0.5}, {1, 0.125}}), stroke(0.5, {{0.75, 0.75}}, true)}};
  Json::Value json = drawing.toJson();
  EXPECT_EQ(R"({"sourceID":"A-1","dimensions":{"width":640,"height":480},"strokes":[)"
            R"({"points":[{"x":0.0,"y":0.5},{"x":1.0,"y":0.125}],"width":0.25,"erases":false},)"
            R"({"points":[{"x":0.75,"y":0.75}],"width":0.5,"erases":true}]})",
            Json::dump(json));
  EXPECT_EQ(drawing, Json::decode<ImageMaskDrawing>(Json::parse(Json::dump(json))));

  // An invalid drawing still reads; validating it is the reader's caller's job.
  auto invalid = Json::decode<ImageMaskDrawing>(
      Json::parse(R"({"sourceID":"s","dimensions":{"width":0,"height":0},"strokes":[{"points":[],"width":9,"erases":false}]})"));
  EXPECT_THROW(invalid.validate(), GenerationValidationError);

  for (const char* bad : {R"({"dimensions":{"width":1,"height":1},"strokes":[]})",
                          R"({"sourceID":"s","dimensions":{"width":1,"height":1}})",
                          R"({"sourceID":"s","dimensions":{"width":1,"height":1},"strokes":[{"points":[],"width":1}]})",
                          R"({"sourceID":"s","dimensions":{"width":1,"height":1},"strokes":[{"points":[{"x":1}],"width":1,"erases":true}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Json::decode<ImageMaskDrawing>(Json::parse(bad)), Json::DecodingError);
  }

  // A non-finite coordinate built in memory cannot be written.
  drawing.strokes[0].points[0].x = kNaN;
  EXPECT_THROW(drawing.toJson(), Json::EncodingError);
}

TEST(EditMode, RawValuesAreStrict) {
  EXPECT_EQ(EditMode::fullPicture, Json::decode<EditMode>(Json::parse(R"("full-picture")")));
  EXPECT_EQ(R"("full-picture")", Json::dump(Json::encode(EditMode::fullPicture)));
  EXPECT_THROW(Json::decode<EditMode>(Json::parse(R"("fullPicture")")), Json::DecodingError);
  EXPECT_EQ((std::vector<EditMode>{EditMode::none, EditMode::fullPicture, EditMode::inpaint}),
            Json::allCases<EditMode>());
}

TEST(ImagePictureCapabilities, JsonForm) {
  ImagePictureCapabilities caps{4, ImagePictureCapabilities::MaskInput::separateReference, true};
  EXPECT_EQ(R"({"maximumImages":4,"maskInput":"separateReference","supportsTransparency":true})",
            Json::dump(caps.toJson()));
  EXPECT_EQ(caps, Json::decode<ImagePictureCapabilities>(caps.toJson()));
  EXPECT_THROW(Json::decode<ImagePictureCapabilities>(
                   Json::parse(R"({"maximumImages":4,"maskInput":"separate","supportsTransparency":true})")),
               Json::DecodingError);
  EXPECT_THROW(Json::decode<ImagePictureCapabilities>(Json::parse(R"({"maximumImages":4,"maskInput":"none"})")),
               Json::DecodingError);
}
