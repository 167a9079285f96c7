#include <gtest/gtest.h>

#include <functional>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/GenerationValidationError.h"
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
using Fields = GenerationRequest::Fields;

ReferenceAssetDescriptor picture(const std::string& id, std::optional<PixelDimensions> size = PixelDimensions{512, 512}) {
  ReferenceAssetDescriptor d;
  d.id = ReferenceAssetID(id);
  d.filename = id + ".png";
  d.pixelDimensions = size;
  d.state = ReferenceAssetState::ready();
  return d;
}

Fields diri2Fields() {
  Fields f;
  f.visualBrief = "a lighthouse at dusk";
  f.steps = 12;
  f.seed = 7;
  f.outputWidth = 1024;
  f.outputHeight = 1024;
  f.requestedOutput = OutputSpecification{AspectRatio::custom, OutputSize::standard, 1024, 1024};
  f.route = Diri2Route::standard;
  return f;
}

Fields goodHighFields() {
  Fields f = diri2Fields();
  f.steps = 6;
  f.route = GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::fixedEuler, 1024, 1024, 6, {}, {}};
  return f;
}

Fields fullFields() {
  Fields f = diri2Fields();
  f.steps = 40;
  f.route = GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::full(4.0f), 1024, 1024, 40, {}, {}};
  return f;
}

Fields fastFields() {
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  Fields f = diri2Fields();
  f.steps = pin.steps;
  f.route = FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 1024, 1024, pin.steps, pin.guidanceScale);
  return f;
}

FluxKlein4BExecution fastExecution(std::uint64_t seed = 7) {
  FluxKlein4BExecution e;
  e.seed = seed;
  e.sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
  return e;
}

// "ok", the message of a validation error, or the case name of a route or canvas error.
std::string coherence(const Fields& f) {
  try {
    GenerationRequest(f).validateCoherence();
    return "ok";
  } catch (const GenerationValidationError& e) {
    return e.what();
  } catch (const LumoraCore::Error& e) {
    return e.what();
  }
}

TEST(GenerationRequestTests, CoherenceChecksInOrder) {
  using Edit = std::function<void(Fields&)>;
  const std::string mask = std::string(GenerationRequest::maskUnsupportedMessage);
  auto inpaint = [](Fields& f, std::size_t styles) {
    f.editMode = EditMode::inpaint;
    f.referenceAsset = picture("source");
    f.inpaintMaskAsset = picture("mask");
    for (std::size_t i = 0; i < styles; ++i) f.styleReferences.push_back(picture("style" + std::to_string(i)));
  };
  const std::tuple<const char*, Fields, Edit, std::string> cases[] = {
      {"diri2", diri2Fields(), [](Fields&) {}, "ok"},
      {"transparent diri2", diri2Fields(), [](Fields& f) { f.transparentBackground = true; },
       "This model does not support transparent output."},
      {"transparent goodHigh", goodHighFields(), [](Fields& f) { f.transparentBackground = true; }, "ok"},
      {"inpaint with 8 styles", goodHighFields(), [&](Fields& f) { inpaint(f, 8); }, "ok"},
      {"inpaint with 9 styles", goodHighFields(), [&](Fields& f) { inpaint(f, 9); }, mask},
      {"mask of another size", goodHighFields(),
       [&](Fields& f) {
         inpaint(f, 0);
         f.inpaintMaskAsset->pixelDimensions = PixelDimensions{512, 256};
       },
       mask},
      {"unknown mask size", goodHighFields(),
       [&](Fields& f) {
         inpaint(f, 0);
         f.inpaintMaskAsset->pixelDimensions.reset();
       },
       mask},
      {"fast mask before route", fastFields(),
       [&](Fields& f) {
         inpaint(f, 0);
         f.steps = 99;
       },
       mask},
      {"fast inpaint without mask", fastFields(), [](Fields& f) { f.editMode = EditMode::inpaint; }, "requestMismatch"},
      {"diri2 canvas", diri2Fields(),
       [](Fields& f) {
         f.outputWidth = 1000;
         f.outputHeight = 1000;
         f.outputCanvas = PixelDimensions{1008, 1008};
       },
       "ok"},
      {"diri2 canvas mismatch", diri2Fields(),
       [](Fields& f) {
         f.outputWidth = 1010;
         f.outputHeight = 1000;
         f.outputCanvas = PixelDimensions{1008, 1008};
       },
       "canvasMismatch"},
      {"canvas without asked size", diri2Fields(),
       [](Fields& f) {
         f.outputWidth.reset();
         f.outputCanvas = PixelDimensions{1024, 1024};
       },
       "canvasMismatch"},
      {"goodHigh steps disagree", goodHighFields(), [](Fields& f) { f.steps = 7; }, "requestMismatch"},
      {"goodHigh route invalid", goodHighFields(),
       [](Fields& f) {
         auto route = *f.route.goodHigh();
         route.steps = 5;
         f.route = route;
         f.steps = 5;
       },
       "invalidRecipe"},
      {"goodHigh asked size disagrees", goodHighFields(), [](Fields& f) { f.outputWidth = 1040; }, "requestMismatch"},
      {"fast ok", fastFields(), [](Fields&) {}, "ok"},
      {"fast guidance", fastFields(), [](Fields& f) { f.guidanceEnabled = true; }, "requestMismatch"},
      {"fast exclusions", fastFields(), [](Fields& f) { f.exclusions = "blur"; }, "requestMismatch"},
      {"fast preset 4:5", fastFields(),
       [](Fields& f) { f.requestedOutput = OutputSpecification{AspectRatio::portraitFourFive, OutputSize::standard, 0, 0}; },
       "invalidGeometry"},
      {"fast preset square", fastFields(),
       [](Fields& f) { f.requestedOutput = OutputSpecification{AspectRatio::square, OutputSize::standard, 0, 0}; }, "ok"},
      {"fast eleven pictures", fastFields(),
       [](Fields& f) {
         f.referenceAsset = picture("r");
         f.styleReferences.assign(10, picture("s"));
       },
       "requestMismatch"},
  };
  for (const auto& [name, base, edit, expected] : cases) {
    Fields f = base;
    edit(f);
    EXPECT_EQ(expected, coherence(f)) << name;
  }
}

TEST(GenerationRequestTests, FastExecutionMustDescribeTheRequest) {
  auto withExecution = [](Fields f, const FluxKlein4BExecution& e) {
    auto route = *f.route.fluxKlein4B();
    route.execution = e;
    f.route = route;
    return coherence(f);
  };
  EXPECT_EQ("ok", withExecution(fastFields(), fastExecution()));
  EXPECT_EQ("requestMismatch", withExecution(fastFields(), fastExecution(8)));

  Fields edit = fastFields();
  edit.editMode = EditMode::fullPicture;
  edit.referenceAsset = picture("source", PixelDimensions{512, 768});
  FluxKlein4BExecution e = fastExecution();
  e.mode = FluxKlein4BExecution::Mode::edit;
  e.pictures = {{ReferenceAssetID("source"), 512, 768}};
  EXPECT_EQ("ok", withExecution(edit, e));
  e.pictures[0].height = 512;
  EXPECT_EQ("requestMismatch", withExecution(edit, e));
  e.pictures[0] = {ReferenceAssetID("other"), 512, 768};
  EXPECT_EQ("requestMismatch", withExecution(edit, e));
  e.pictures[0] = {ReferenceAssetID("source"), 512, 768};
  e.mode = FluxKlein4BExecution::Mode::references;
  EXPECT_EQ("requestMismatch", withExecution(edit, e));
}

TEST(GenerationRequestTests, JsonRoundTripAndRefusals) {
  Fields f = goodHighFields();
  f.transparentBackground = true;
  f.sourceBrief = "typed";
  f.styleReferences = {picture("style")};
  GenerationRequest request(f);
  std::string text = dump(encode(request));
  GenerationRequest back = decode<GenerationRequest>(parse(text));
  EXPECT_EQ(request, back);
  EXPECT_EQ(text, dump(encode(back)));
  Value json = parse(text);
  EXPECT_FALSE(json.contains("precision"));
  EXPECT_TRUE(json["styleReferences"].is_array());

  GenerationRequest plain(diri2Fields());
  Value diri2 = encode(plain);
  EXPECT_EQ("int8", diri2["precision"]);
  EXPECT_EQ(Precision::int8, plain.precision());
  EXPECT_EQ(std::nullopt, request.precision());

  Fields transparent = diri2Fields();
  transparent.transparentBackground = true;
  EXPECT_THROW(encode(GenerationRequest(transparent)), GenerationValidationError);
  diri2["transparentBackground"] = true;
  EXPECT_THROW(decode<GenerationRequest>(diri2), GenerationValidationError);
}

TEST(GenerationRequestTests, LegacyFormsAndDefaults) {
  Value legacy = parse(R"({"visualBrief":"x","steps":12,"seed":3,"outputWidth":768,
      "precision":"int4","encoder":"original","turbo":true,"requestedBackend":"orbitQuant",
      "effectiveBackend":"baseline"})");
  GenerationRequest request = decode<GenerationRequest>(legacy);
  ASSERT_NE(nullptr, request.diri2Route());
  EXPECT_EQ(Precision::int4, request.diri2Route()->precision);
  EXPECT_EQ(TextEncoder::original, request.encoder());
  EXPECT_EQ((OutputSpecification{AspectRatio::square, OutputSize::standard, 768, 1024}), request.requestedOutput());
  EXPECT_EQ("", request.exclusions());
  EXPECT_EQ(EditMode::none, request.editMode());

  Value missing = legacy;
  missing.erase("precision");
  try {
    decode<GenerationRequest>(missing);
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(DecodingError::Kind::keyNotFound, e.kind());
  }

  // With a route, stale top-level mirrors are not read.
  Value withRoute = encode(GenerationRequest(goodHighFields()));
  withRoute["precision"] = "bogus";
  EXPECT_EQ(std::nullopt, decode<GenerationRequest>(withRoute).precision());

  // The mask drawing is checked before the route is read.
  Value badMask = withRoute;
  badMask["maskDrawing"] = parse(R"({"sourceID":"s","dimensions":{"width":0,"height":10},"strokes":[]})");
  badMask["route"] = "not a route";
  EXPECT_THROW(decode<GenerationRequest>(badMask), GenerationValidationError);
}

TEST(GenerationRequestTests, DerivedViews) {
  Fields f = diri2Fields();
  f.outputHeight = 768;
  f.upscaling = OutputUpscaling::realESRGAN4x;
  EXPECT_EQ((PixelDimensions{4096, 3072}), GenerationRequest(f).upscaledDimensions());
  f.outputHeight.reset();
  EXPECT_FALSE(GenerationRequest(f).upscaledDimensions());
  f.outputHeight = INT64_MAX / 2;
  EXPECT_FALSE(GenerationRequest(f).upscaledDimensions());

  Fields edit = diri2Fields();
  edit.editMode = EditMode::fullPicture;
  edit.referenceAsset = picture("s");
  EXPECT_TRUE(GenerationRequest(edit).isPictureToPictureEdit());
  EXPECT_EQ("a lighthouse at dusk", GenerationRequest(edit).engineInstruction());

  Fields both = goodHighFields();
  both.editMode = EditMode::inpaint;
  both.transparentBackground = true;
  EXPECT_EQ(std::string(GenerationRequest::transparentPrefix) + std::string(GenerationRequest::inpaintInstruction) +
                "\n\na lighthouse at dusk" + std::string(GenerationRequest::transparentSuffix),
            GenerationRequest(both).engineInstruction());
  EXPECT_FALSE(GenerationRequest(both).isPictureToPictureEdit());
}

TEST(GenerationRequestTests, RecordingGoodHighExecution) {
  GenerationRequest diri2(diri2Fields());
  EXPECT_EQ(diri2, diri2.withGoodHighExecution(std::nullopt));
  EXPECT_THROW(diri2.withGoodHighExecution(GoodHighExecution{40, 80}), GoodHighRouteError);
  EXPECT_THROW(GenerationRequest(goodHighFields()).withGoodHighExecution(GoodHighExecution{6, 6}), GoodHighRouteError);

  GenerationRequest full(fullFields());
  GenerationRequest stamped = full.withGoodHighExecution(GoodHighExecution{40, 80});
  EXPECT_EQ((GoodHighExecution{40, 80}), stamped.goodHighRoute()->execution);
  EXPECT_FALSE(stamped.precision());
  EXPECT_FALSE(full.goodHighRoute()->execution);
  try {
    full.withGoodHighExecution(GoodHighExecution{40, 40});
    FAIL();
  } catch (const GoodHighRouteError& e) {
    EXPECT_EQ(GoodHighRouteErrorKind::requestMismatch, e.kind());
  }
}

TEST(GenerationRequestTests, RecordingFastExecution) {
  EXPECT_THROW(GenerationRequest(diri2Fields()).withFluxKlein4BExecution(fastExecution()), FluxKlein4BRouteError);

  Fields f = fastFields();
  auto route = *f.route.fluxKlein4B();
  route.recipe = "an-older-recipe";
  f.route = route;
  GenerationRequest request(f);
  GenerationRequest stamped = request.withFluxKlein4BExecution(fastExecution());
  EXPECT_EQ(FluxKlein4BRoute::recipeID, stamped.fluxKlein4BRoute()->recipe);
  EXPECT_EQ(fastExecution(), stamped.fluxKlein4BRoute()->execution);
  EXPECT_EQ("an-older-recipe", request.fluxKlein4BRoute()->recipe);

  FluxKlein4BExecution short_ = fastExecution();
  short_.sigmas.pop_back();
  EXPECT_THROW(request.withFluxKlein4BExecution(short_), FluxKlein4BRouteError);
  // The trial write catches an execution that disagrees with the request (another seed).
  EXPECT_THROW(request.withFluxKlein4BExecution(fastExecution(99)), FluxKlein4BRouteError);
}

}  // namespace
