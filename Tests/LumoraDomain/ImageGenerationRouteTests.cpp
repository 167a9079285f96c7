#include <gtest/gtest.h>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/ImageDimensionPolicy.h"
#include "LumoraDomain/ImageGenerationRoute.h"
#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/ModeControls.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;
using Platform::Json::Value;

GoodHighRoute turboRoute() {
  return GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::fixedEuler, 1024, 1024, 6, {}, {}};
}

FluxKlein4BRoute fastRoute() {
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  return FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 512, 512, pin.steps, pin.guidanceScale);
}

TEST(ImageEngineKindTests, LegacyNamesReadButNeverWritten) {
  EXPECT_EQ(ImageEngineKind::castoraVude, decode<ImageEngineKind>(parse(R"("sorcenVude")")));
  EXPECT_EQ(R"("castoraVude")", dump(encode(ImageEngineKind::castoraVude)));
  EXPECT_FALSE(Platform::Json::fromRawValue<ImageEngineKind>("sorcenVude"));
  EXPECT_EQ(ImageEngineKind::goodHigh, decode<ImageEngineKind>(Value(LegacyIdentifiers::goodHighEngineName())));
  try {
    decode<ImageEngineKind>(parse(R"("krea")"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_STREQ("Cannot initialize ImageEngineKind from invalid String value krea", e.what());
  }
}

TEST(ImageEngineKindTests, EngineFacts) {
  EXPECT_EQ((ModeControls{1024, 1024, 12, OutputUpscaling::none}), defaultModeControls(ImageEngineKind::diri2));
  EXPECT_EQ((ModeControls{512, 512, 4, OutputUpscaling::none}), defaultModeControls(ImageEngineKind::castoraVude));
  EXPECT_EQ((ModeControls{1024, 1024, 6, OutputUpscaling::none}), defaultModeControls(ImageEngineKind::goodHigh));
  EXPECT_EQ(FluxCheckpoint::shipped().steps, defaultModeControls(ImageEngineKind::fluxKlein4B).steps);
  EXPECT_TRUE(supportsReferenceGeneration(ImageEngineKind::goodHigh));
  EXPECT_FALSE(supportsReferenceGeneration(ImageEngineKind::diri2));
  EXPECT_EQ(ImagePictureCapabilities::MaskInput::separateReference,
            pictureCapabilities(ImageEngineKind::goodHigh).maskInput);
  EXPECT_EQ(8, pictureCapabilities(ImageEngineKind::castoraVude).maximumImages);
}

TEST(ImageGenerationRouteTests, RoundTripsEveryEngine) {
  Diri2Route diri2 = Diri2Route::standard;
  diri2.backendArchiveIdentifier = "archive-1";
  const ImageGenerationRoute routes[] = {
      ImageGenerationRoute(Diri2Route::standard), ImageGenerationRoute(diri2),
      ImageGenerationRoute(CastoraVudeRoute{0.8, CastoraVudePrecision::bf16, "euler", 512, 512, 4}),
      ImageGenerationRoute(turboRoute()), ImageGenerationRoute(fastRoute())};
  for (const auto& route : routes) {
    std::string text = dump(encode(route));
    ImageGenerationRoute back = decode<ImageGenerationRoute>(parse(text));
    EXPECT_EQ(route, back) << text;
    EXPECT_EQ(text, dump(encode(back)));
  }
  EXPECT_EQ(R"({"engine":"diri2","diri2":{"precision":"int8","encoder":"creative","turbo":false,)"
            R"("requestedBackend":"baseline","effectiveBackend":"baseline"}})",
            dump(encode(ImageGenerationRoute(Diri2Route::standard))));
}

TEST(ImageGenerationRouteTests, LegacyPayloadKeys) {
  Value classic = parse(R"({"engine":"sorcenVude","sorcenVude":{"strength":1,"precision":"bf16",
      "scheduler":"s","width":512,"height":512,"steps":4}})");
  ImageGenerationRoute route = decode<ImageGenerationRoute>(classic);
  ASSERT_NE(nullptr, route.castoraVude());
  Value written = encode(route);
  EXPECT_TRUE(written.contains("castoraVude"));
  EXPECT_FALSE(written.contains("sorcenVude"));
  EXPECT_EQ("castoraVude", written["engine"]);

  try {
    decode<ImageGenerationRoute>(parse(R"({"engine":"castoraVude"})"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(DecodingError::Kind::keyNotFound, e.kind());
    EXPECT_EQ("sorcenVude", e.codingPath());
  }

  Value legacyGoodHigh = Value::object();
  legacyGoodHigh["engine"] = LegacyIdentifiers::goodHighEngineName();
  legacyGoodHigh[LegacyIdentifiers::goodHighEngineName()] = encode(turboRoute());
  EXPECT_EQ(turboRoute(), *decode<ImageGenerationRoute>(legacyGoodHigh).goodHigh());

  try {
    decode<ImageGenerationRoute>(parse(R"({"engine":"goodHigh","goodHigh":null})"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(DecodingError::Kind::dataCorrupted, e.kind());
    EXPECT_STREQ("The Good and High route is missing its admitted pack identity", e.what());
  }
}

TEST(ImageGenerationRouteTests, InvalidGoodHighAndFastRoutesAreNeitherWrittenNorRead) {
  GoodHighRoute bad = turboRoute();
  bad.steps = 5;
  EXPECT_THROW(encode(ImageGenerationRoute(bad)), GoodHighRouteError);
  Value json = encode(ImageGenerationRoute(turboRoute()));
  json["goodHigh"]["steps"] = 5;
  try {
    decode<ImageGenerationRoute>(json);
    FAIL();
  } catch (const GoodHighRouteError& e) {
    EXPECT_EQ(GoodHighRouteErrorKind::invalidRecipe, e.kind());
  }

  FluxKlein4BRoute fast = fastRoute();
  fast.width = 1000;
  EXPECT_THROW(encode(ImageGenerationRoute(fast)), FluxKlein4BRouteError);
  Value fastJson = encode(ImageGenerationRoute(fastRoute()));
  fastJson["fluxKlein4B"]["recipe"] = "other";
  EXPECT_THROW(decode<ImageGenerationRoute>(fastJson), FluxKlein4BRouteError);
}

TEST(ModeControlsTests, ValidatedPerEngine) {
  struct Case {
    ImageEngineKind engine;
    ModeControls controls;
    std::optional<GenerationDraftSchemaError::Kind> error;
    std::int64_t value;
  };
  using K = GenerationDraftSchemaError::Kind;
  const Case cases[] = {
      {ImageEngineKind::fluxKlein4B, {64, 64, 4, OutputUpscaling::none}, std::nullopt, 0},
      {ImageEngineKind::diri2, {64, 64, 4, OutputUpscaling::none}, K::invalidWidth, 64},
      {ImageEngineKind::diri2, {512, 17000, 4, OutputUpscaling::none}, K::invalidHeight, 17000},
      {ImageEngineKind::fluxKlein4B, {512, 512, 8, OutputUpscaling::none}, K::invalidSteps, 8},
      {ImageEngineKind::goodHigh, {1024, 1024, 33, OutputUpscaling::none}, K::invalidSteps, 33},
      {ImageEngineKind::goodHigh, {1000, 1000, 32, OutputUpscaling::realESRGAN4x}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(c.controls, c.controls.validated(c.engine, DraftSchema::v2));
      EXPECT_FALSE(c.error);
    } catch (const GenerationDraftSchemaError& e) {
      ASSERT_TRUE(c.error);
      EXPECT_EQ(*c.error, e.kind());
      EXPECT_EQ(c.value, e.value());
      EXPECT_EQ(DraftSchema::v2, e.schema());
    }
  }
  EXPECT_STREQ("The saved width 64 is not supported. Choose a new size in Create.",
               GenerationDraftSchemaError::invalidWidth(64, DraftSchema::v1).what());
  EXPECT_STREQ("The saved step count -3 is not supported. Choose new steps in Create.",
               GenerationDraftSchemaError::invalidSteps(-3, DraftSchema::v1).what());
  EXPECT_STREQ("The saved creation settings are incomplete. Reset them in Create.",
               GenerationDraftSchemaError::incompleteV2().what());
}

TEST(ImageDimensionPolicyTests, AlignmentAndClamping) {
  using namespace ImageDimensionPolicy;
  EXPECT_EQ((PixelDimensions{1024, 1024}), aligned(1000, 1000, ImageEngineKind::goodHigh));
  EXPECT_EQ((PixelDimensions{1008, 1008}), aligned(1000, 1000, ImageEngineKind::diri2));
  EXPECT_EQ((PixelDimensions{16384, 16384}), aligned(16384, 16380, ImageEngineKind::diri2));
  EXPECT_FALSE(aligned(255, 512, ImageEngineKind::diri2));
  EXPECT_FALSE(aligned(4097, 1024, ImageEngineKind::fluxKlein4B));
  EXPECT_FALSE(aligned(INT64_MAX, 1024, ImageEngineKind::diri2));
  EXPECT_EQ((PixelDimensions{64, 80}), aligned(64, 70, ImageEngineKind::fluxKlein4B));
  EXPECT_EQ(256, clamped(100));
  EXPECT_EQ(992, clamped(1000));
  EXPECT_EQ(16384, clamped(20000));
  EXPECT_TRUE(accepts(1056, ImageEngineKind::goodHigh));
  EXPECT_FALSE(accepts(1040, ImageEngineKind::goodHigh));
  EXPECT_TRUE(accepts(1040, ImageEngineKind::diri2));
  EXPECT_FALSE(CastoraVudePackIdentity::placeholder.isComplete());
}

}  // namespace
