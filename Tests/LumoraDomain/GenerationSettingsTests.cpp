#include <gtest/gtest.h>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;

const AspectRatio presets[] = {AspectRatio::square, AspectRatio::portraitFourFive, AspectRatio::portraitNineSixteen,
                               AspectRatio::landscapeSixteenNine, AspectRatio::ultrawideTwentyOneNine};
const OutputSize sizes[] = {OutputSize::draft, OutputSize::standard, OutputSize::ultra};

TEST(OutputSpecificationTests, ExactPixelDimensionsOfEveryPreset) {
  // Rows: draft, standard, ultra; columns in preset order; {0,0} means the conversion fails.
  const PixelDimensions expected[3][5] = {
      {{512, 512}, {0, 0}, {288, 512}, {512, 288}, {0, 0}},
      {{1024, 1024}, {0, 0}, {576, 1024}, {1024, 576}, {0, 0}},
      {{2048, 2048}, {0, 0}, {1152, 2048}, {2048, 1152}, {0, 0}},
  };
  for (int s = 0; s < 3; ++s) {
    for (int a = 0; a < 5; ++a) {
      OutputSpecification spec{presets[a], sizes[s], 0, 0};
      if (expected[s][a].width == 0) {
        try {
          spec.pixelDimensions();
          ADD_FAILURE() << s << "," << a;
        } catch (const FluxKlein4BRouteError& e) {
          EXPECT_EQ(FluxKlein4BRouteErrorKind::invalidGeometry, e.kind());
        }
      } else {
        EXPECT_EQ(expected[s][a], spec.pixelDimensions()) << s << "," << a;
      }
    }
  }
  EXPECT_EQ((PixelDimensions{0, -5}), (OutputSpecification{AspectRatio::custom, OutputSize::ultra, 0, -5}.pixelDimensions()));
}

TEST(OutputSpecificationTests, ClampedPixelDimensions) {
  const PixelDimensions expected[3][5] = {
      {{512, 512}, {400, 512}, {288, 512}, {512, 288}, {512, 256}},
      {{1024, 1024}, {816, 1024}, {576, 1024}, {1024, 576}, {1024, 432}},
      {{2048, 2048}, {1632, 2048}, {1152, 2048}, {2048, 1152}, {2048, 864}},
  };
  for (int s = 0; s < 3; ++s) {
    for (int a = 0; a < 5; ++a) {
      EXPECT_EQ(expected[s][a], (OutputSpecification{presets[a], sizes[s], 0, 0}.clampedPixelDimensions()));
    }
  }
  struct Custom {
    std::int64_t w, h;
    PixelDimensions out;
  };
  for (const Custom& c : {Custom{0, -5, {256, 256}}, Custom{1000, 3000, {992, 2992}}, Custom{20000, 100, {16384, 256}},
                          Custom{INT64_MIN, INT64_MAX, {256, 16384}}}) {
    EXPECT_EQ(c.out, (OutputSpecification{AspectRatio::custom, OutputSize::draft, c.w, c.h}.clampedPixelDimensions()));
  }
}

TEST(GenerationSettingsTests, StepCountsAndScaleFactors) {
  EXPECT_EQ(4, StepsMode::four().stepCount());
  EXPECT_EQ(8, StepsMode::eight().stepCount());
  EXPECT_EQ(32, StepsMode::custom(32).stepCount());
  EXPECT_EQ(1, StepsMode::custom(1).stepCount());
  EXPECT_FALSE(StepsMode::custom(0).stepCount());
  EXPECT_FALSE(StepsMode::custom(33).stepCount());
  EXPECT_EQ(1, scaleFactor(OutputUpscaling::none));
  EXPECT_EQ(2, scaleFactor(OutputUpscaling::realESRGAN2x));
  EXPECT_EQ(4, scaleFactor(OutputUpscaling::realESRGAN4x));
}

TEST(GenerationSettingsTests, LenientAndStrictEnumDecoding) {
  struct SizeCase {
    const char* json;
    OutputSize size;
  };
  for (const SizeCase& c : {SizeCase{R"("draft")", OutputSize::draft}, SizeCase{R"("large")", OutputSize::standard},
                            SizeCase{R"("2k")", OutputSize::ultra}, SizeCase{R"("2048")", OutputSize::ultra},
                            SizeCase{R"("")", OutputSize::standard}, SizeCase{R"("huge")", OutputSize::standard}}) {
    EXPECT_EQ(c.size, decode<OutputSize>(parse(c.json))) << c.json;
  }
  EXPECT_EQ(R"("ultra")", dump(encode(decode<OutputSize>(parse(R"("2k")")))));
  EXPECT_THROW(decode<OutputSize>(parse("1")), DecodingError);
  // Raw construction is exact, unlike the JSON reader.
  EXPECT_FALSE(Platform::Json::fromRawValue<OutputSize>("large"));

  EXPECT_EQ(TextEncoder::original, decode<TextEncoder>(parse(R"("original")")));
  EXPECT_EQ(TextEncoder::creative, decode<TextEncoder>(parse(R"("Original")")));
  EXPECT_EQ(TextEncoder::creative, decode<TextEncoder>(parse(R"("anything")")));

  EXPECT_THROW(decode<AspectRatio>(parse(R"("Square")")), DecodingError);
  EXPECT_THROW(decode<Precision>(parse(R"("int2")")), DecodingError);
  EXPECT_EQ(QuantizationBackend::orbitQuant, decode<QuantizationBackend>(parse(R"("orbitQuant")")));
  EXPECT_EQ((std::vector<Precision>{Precision::int8, Precision::int4, Precision::uniSVQ2}),
            Platform::Json::allCases<Precision>());
}

TEST(GenerationSettingsTests, PayloadEnumsCodeAsOneKeyObjects) {
  EXPECT_EQ(R"({"four":{}})", dump(encode(StepsMode::four())));
  EXPECT_EQ(R"({"custom":{"_0":12}})", dump(encode(StepsMode::custom(12))));
  EXPECT_EQ(StepsMode::custom(12), decode<StepsMode>(parse(R"({"custom":{"_0":12},"x":1})")));
  EXPECT_EQ(StepsMode::eight(), decode<StepsMode>(parse(R"({"eight":{"ignored":true}})")));
  for (const char* bad : {R"({"four":{},"eight":{}})", R"({})", R"({"five":{}})"}) {
    try {
      decode<StepsMode>(parse(bad));
      ADD_FAILURE() << bad;
    } catch (const DecodingError& e) {
      EXPECT_STREQ("Invalid number of keys found, expected one.", e.what());
    }
  }
  EXPECT_THROW(decode<StepsMode>(parse(R"({"custom":{}})")), DecodingError);
  EXPECT_THROW(decode<StepsMode>(parse(R"({"four":1})")), DecodingError);

  SeedMode big = SeedMode::fixed(18446744073709551615ull);
  EXPECT_EQ(R"({"fixed":{"_0":18446744073709551615}})", dump(encode(big)));
  EXPECT_EQ(big, decode<SeedMode>(parse(dump(encode(big)))));
  EXPECT_EQ(SeedMode::randomEachTime(), decode<SeedMode>(parse(R"({"randomEachTime":{}})")));
  EXPECT_THROW(decode<SeedMode>(parse(R"({"fixed":{"_0":-1}})")), DecodingError);
}

TEST(GenerationSettingsTests, RecordsRoundTripAndRequireEveryKey) {
  OutputSpecification spec{AspectRatio::custom, OutputSize::ultra, 640, 480};
  EXPECT_EQ(R"({"aspectRatio":"custom","size":"ultra","customWidth":640,"customHeight":480})", dump(encode(spec)));
  EXPECT_EQ(spec, decode<OutputSpecification>(parse(dump(encode(spec)))));
  EXPECT_THROW(decode<OutputSpecification>(parse(R"({"aspectRatio":"custom","size":"ultra","customWidth":640})")),
               DecodingError);
  EXPECT_EQ((PixelDimensions{3, 4}), decode<PixelDimensions>(parse(R"({"height":4,"width":3})")));
}

}  // namespace
