#include <gtest/gtest.h>

#include <functional>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;
using Platform::Json::Value;

std::int64_t pinSteps() { return FluxCheckpoint::shipped().steps; }

ReferenceAssetDescriptor picture(const std::string& id) {
  ReferenceAssetDescriptor d;
  d.id = ReferenceAssetID(id);
  d.filename = id + ".png";
  d.pixelDimensions = PixelDimensions{512, 512};
  return d;
}

// A complete current-layout draft as JSON.
Value v2Draft() {
  GenerationDraft d;
  d.visualBrief = "harbour";
  d.standardControls = {1024, 768, 12, OutputUpscaling::none};
  d.fastControls = {512, 512, 4, OutputUpscaling::none};
  d.goodHighControls = {1024, 1024, 6, OutputUpscaling::none};
  d.fluxControls = {1024, 1024, pinSteps(), OutputUpscaling::none};
  return encode(d);
}

std::string readError(const Value& json) {
  try {
    decode<GenerationDraft>(json);
    return "ok";
  } catch (const GenerationDraftSchemaError& e) {
    std::string schema = e.schema() == DraftSchema::v1 ? "v1" : "v2";
    switch (e.kind()) {
      case GenerationDraftSchemaError::Kind::invalidWidth: return "invalidWidth " + std::to_string(e.value()) + " " + schema;
      case GenerationDraftSchemaError::Kind::invalidHeight: return "invalidHeight " + std::to_string(e.value()) + " " + schema;
      case GenerationDraftSchemaError::Kind::invalidSteps: return "invalidSteps " + std::to_string(e.value()) + " " + schema;
      case GenerationDraftSchemaError::Kind::incompleteV2: return "incompleteV2";
    }
  } catch (const LumoraCore::Error& e) {
    return e.what();
  }
  return "?";
}

TEST(GenerationDraftTests, EmptyObjectIsAV1DraftWithDefaults) {
  GenerationDraft d = decode<GenerationDraft>(parse("{}"));
  EXPECT_EQ("", d.visualBrief);
  EXPECT_EQ(ImageEngineKind::diri2, d.imageEngine);
  EXPECT_EQ((ModeControls{1024, 1024, 6, OutputUpscaling::none}), d.standardControls);
  EXPECT_EQ((ModeControls{512, 512, 4, OutputUpscaling::none}), d.fastControls);
  EXPECT_EQ((ModeControls{1024, 1024, pinSteps(), OutputUpscaling::none}), d.fluxControls);
  EXPECT_EQ((ModeControls{1024, 1024, 6, OutputUpscaling::none}), d.goodHighControls);
  EXPECT_EQ(GoodHighMode::turbo, d.goodHighMode);
  EXPECT_EQ(1.0f, d.goodHighGuidance);
  EXPECT_EQ(SeedMode::randomEachTime(), d.seedMode);
  EXPECT_EQ(0.6, d.referenceStrength);
  EXPECT_FALSE(d.effectiveBrief);
  EXPECT_TRUE(d.styleReferences.empty());
}

TEST(GenerationDraftTests, ReadingErrorsAndLayouts) {
  using Edit = std::function<void(Value&)>;
  const std::tuple<const char*, Value, Edit, std::string> cases[] = {
      {"v1 fast engine", parse("{}"), [](Value& v) { v["fastEngine"] = true; }, "ok"},
      {"v1 custom 33", parse("{}"), [](Value& v) { v["stepsMode"] = parse(R"({"custom":{"_0":33}})"); },
       "invalidSteps 33 v1"},
      {"v1 custom 32", parse("{}"), [](Value& v) { v["stepsMode"] = parse(R"({"custom":{"_0":32}})"); }, "ok"},
      {"only imageEngine", parse("{}"), [](Value& v) { v["imageEngine"] = "diri2"; }, "incompleteV2"},
      {"null standard controls", parse("{}"), [](Value& v) { v["standardControls"] = nullptr; }, "incompleteV2"},
      {"v2 ok", v2Draft(), [](Value&) {}, "ok"},
      {"v2 fast without flux controls", v2Draft(),
       [](Value& v) {
         v["imageEngine"] = "fluxKlein4B";
         v.erase("fluxControls");
       },
       "incompleteV2"},
      {"v2 diri2 without flux controls", v2Draft(), [](Value& v) { v.erase("fluxControls"); }, "ok"},
      {"v2 good/high 40 steps", v2Draft(), [](Value& v) { v["goodHighControls"]["steps"] = 40; }, "ok"},
      {"v2 good/high 41 steps", v2Draft(), [](Value& v) { v["goodHighControls"]["steps"] = 41; }, "invalidSteps 41 v2"},
      {"v2 good/high size", v2Draft(), [](Value& v) { v["goodHighControls"]["width"] = 128; }, "invalidWidth 128 v2"},
      {"v2 good/high engine without controls", v2Draft(),
       [](Value& v) {
         v["imageEngine"] = "goodHigh";
         v.erase("goodHighControls");
       },
       "incompleteV2"},
      {"v2 flux steps", v2Draft(), [](Value& v) { v["fluxControls"]["steps"] = 8; }, "invalidSteps 8 v2"},
      {"v2 standard height", v2Draft(), [](Value& v) { v["standardControls"]["height"] = 16400; },
       "invalidHeight 16400 v2"},
      {"guidance 0.5", v2Draft(), [](Value& v) { v["goodHighGuidance"] = 0.5; }, "invalidRecipe"},
      {"legacy guidance 0.5", v2Draft(),
       [](Value& v) {
         v.erase("goodHighGuidance");
         v[LegacyIdentifiers::goodHighGuidanceKey()] = 0.5;
       },
       "invalidRecipe"},
      {"mask drawing", v2Draft(),
       [](Value& v) { v["maskDrawing"] = parse(R"({"sourceID":"s","dimensions":{"width":-1,"height":1},"strokes":[]})"); },
       "The mask drawing is invalid. Draw it again."},
      {"restored good/high route disagrees", v2Draft(),
       [](Value& v) {
         GoodHighRoute route{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::full(4.0f), 1024, 1024, 40, {}, {}};
         v["restoredGoodHighRoute"] = encode(route);
       },
       "invalidRecipe"},
      {"restored good/high route agrees", v2Draft(),
       [](Value& v) {
         GoodHighRoute route{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::full(4.0f), 1024, 1024, 40, {}, {}};
         v["restoredGoodHighRoute"] = encode(route);
         v["goodHighMode"] = "full";
         v["goodHighGuidance"] = 4.0;
       },
       "ok"},
      {"restored flux route steps", v2Draft(),
       [](Value& v) {
         FluxCheckpoint pin = FluxCheckpoint::shipped();
         v["restoredFluxRoute"] = encode(
             FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 512, 512, pin.steps, pin.guidanceScale));
         v["fluxControls"]["steps"] = pin.steps;
       },
       "ok"},
      {"restored flux route invalid", v2Draft(),
       [](Value& v) {
         FluxCheckpoint pin = FluxCheckpoint::shipped();
         v["restoredFluxRoute"] = encode(
             FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 1000, 512, pin.steps, pin.guidanceScale));
       },
       "invalidGeometry"},
  };
  for (const auto& [name, base, edit, expected] : cases) {
    Value json = base;
    edit(json);
    EXPECT_EQ(expected, readError(json)) << name;
  }
}

TEST(GenerationDraftTests, LegacyKeysAndBriefMigration) {
  Value v1 = parse(R"({"visualBrief":"sent text","briefSource":"typed text","exclusions":"x",
      "parkedKreaControls":{"a":1},"output":{"aspectRatio":"portraitFourFive","size":"large",
      "customWidth":0,"customHeight":0},"stepsMode":{"eight":{}},"upscaling":"realESRGAN2x"})");
  GenerationDraft d = decode<GenerationDraft>(v1);
  EXPECT_EQ("typed text", d.visualBrief);
  EXPECT_EQ("sent text", d.effectiveBrief);
  EXPECT_EQ((ModeControls{816, 1024, 8, OutputUpscaling::realESRGAN2x}), d.standardControls);
  Value written = encode(d);
  for (const char* legacy : {"briefSource", "exclusions", "parkedKreaControls", "output", "stepsMode", "upscaling"}) {
    EXPECT_FALSE(written.contains(legacy)) << legacy;
  }
  EXPECT_EQ(d, decode<GenerationDraft>(written));

  Value both = v2Draft();
  both["briefSource"] = "ignored";
  both["effectiveBrief"] = "effective";
  GenerationDraft kept = decode<GenerationDraft>(both);
  EXPECT_EQ("harbour", kept.visualBrief);
  EXPECT_EQ("effective", kept.effectiveBrief);

  Value masked = v2Draft();
  masked.erase("goodHighMode");
  masked.erase("goodHighGuidance");
  masked.erase("goodHighControls");
  masked[LegacyIdentifiers::goodHighModeKey()] = "full";
  masked[LegacyIdentifiers::goodHighGuidanceKey()] = 3.5;
  masked[LegacyIdentifiers::goodHighControlsKey()] = parse(R"({"width":768,"height":768,"steps":40,"upscaling":"none"})");
  GenerationDraft legacy = decode<GenerationDraft>(masked);
  EXPECT_EQ(GoodHighMode::full, legacy.goodHighMode);
  EXPECT_EQ(3.5f, legacy.goodHighGuidance);
  EXPECT_EQ(40, legacy.goodHighControls.steps);
  EXPECT_FALSE(encode(legacy).contains(LegacyIdentifiers::goodHighModeKey()));
}

TEST(GenerationDraftTests, RoundTripOfAFullDraft) {
  GenerationDraft d = decode<GenerationDraft>(v2Draft());
  d.imageEngine = ImageEngineKind::goodHigh;
  d.selectGoodHighMode(GoodHighMode::ab18);
  d.goodHighGuidance = 2.5f;
  d.seedMode = SeedMode::fixed(18446744073709551615ull);
  d.editMode = EditMode::inpaint;
  d.editSource = picture("source");
  d.inpaintMaskAsset = picture("mask");
  d.styleReferences = {picture("a"), picture("b")};
  d.effectiveBrief = "better harbour";
  std::string text = dump(encode(d));
  GenerationDraft back = decode<GenerationDraft>(parse(text));
  EXPECT_EQ(d, back);
  EXPECT_EQ(text, dump(encode(back)));
}

TEST(GenerationDraftTests, ModeSwitchingAndRestoring) {
  GenerationDraft d = decode<GenerationDraft>(v2Draft());
  d.goodHighGuidance = 3.5f;
  d.selectGoodHighMode(GoodHighMode::full);
  EXPECT_EQ(3.5f, d.goodHighGuidance);
  EXPECT_EQ(40, d.goodHighControls.steps);
  d.selectGoodHighMode(GoodHighMode::turbo);
  EXPECT_EQ(1.0f, d.goodHighGuidance);
  EXPECT_EQ(6, d.goodHighControls.steps);

  GoodHighRoute route{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::ab18(2.0f), 1024, 1024, 18, {}, {}};
  EXPECT_EQ(GoodHighMode::ab18, d.restoreGoodHighRoute(route));
  d.goodHighMode = GoodHighMode::full;
  // A restored route's recipe wins over the mode.
  EXPECT_EQ(route.recipe, d.goodHighRecipe(GoodHighRecipe::fixedEuler));
  d.restoredGoodHighRoute.reset();
  EXPECT_EQ(GoodHighRecipe::full(2.0f), d.goodHighRecipe(GoodHighRecipe::fixedEuler));
  d.goodHighMode = GoodHighMode::turbo;
  EXPECT_EQ(GoodHighRecipe::fixedEuler, d.goodHighRecipe(GoodHighRecipe::fixedEuler));

  FluxCheckpoint pin = FluxCheckpoint::shipped();
  FluxKlein4BRoute fast = FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 512, 768, pin.steps, pin.guidanceScale);
  d.restoreFluxRoute(fast, PixelDimensions{500, 760});
  EXPECT_EQ(ImageEngineKind::fluxKlein4B, d.imageEngine);
  EXPECT_EQ((ModeControls{500, 760, pin.steps, OutputUpscaling::none}), d.fluxControls);
  EXPECT_NO_THROW(d.validateRestoredFluxRoute());
  d.fluxControls.steps = pin.steps + 1;
  EXPECT_THROW(d.validateRestoredFluxRoute(), FluxKlein4BRouteError);
  d.selectFluxKlein4B();
  EXPECT_FALSE(d.restoredFluxRoute);
  EXPECT_EQ(pin.steps, d.fluxControls.steps);
  EXPECT_EQ(pin.steps, d.defaultSteps());

  d.imageEngine = ImageEngineKind::castoraVude;
  d.fastControls.steps = 9;
  GenerationDraft reset = d.withDefaultModeControls();
  EXPECT_EQ(4, reset.fastControls.steps);
  EXPECT_EQ(d.standardControls, reset.standardControls);
}

TEST(GenerationDraftTests, ReferencePictureLists) {
  GenerationDraft d;
  d.styleReferences = {picture("a"), picture("b")};
  auto ids = [](const std::vector<ReferenceAssetDescriptor>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id.rawValue);
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids(d.allReferenceAssets()));
  d.editSource = picture("source");
  d.inpaintMaskAsset = picture("mask");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids(d.referenceAssets()));
  EXPECT_EQ((std::vector<std::string>{"source", "mask", "a", "b"}), ids(d.allReferenceAssets()));
  d.editMode = EditMode::fullPicture;
  EXPECT_EQ((std::vector<std::string>{"source", "a", "b"}), ids(d.referenceAssets()));
  d.editMode = EditMode::inpaint;
  EXPECT_EQ((std::vector<std::string>{"source", "mask", "a", "b"}), ids(d.referenceAssets()));
}

}  // namespace
