#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "LumoraDomain/EngineRoutes.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraDomain/QuantizationBackendResolver.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;

ReferenceAssetDescriptor picture(const std::string& id, std::optional<PixelDimensions> size = PixelDimensions{512, 512}) {
  ReferenceAssetDescriptor d;
  d.id = ReferenceAssetID(id);
  d.filename = id + ".png";
  d.pixelDimensions = size;
  return d;
}

GenerationDraft draft(ImageEngineKind engine) {
  GenerationDraft d;
  d.visualBrief = "  a red kite\n";
  d.imageEngine = engine;
  d.standardControls = {1024, 1024, 12, OutputUpscaling::none};
  d.fastControls = {512, 512, 4, OutputUpscaling::none};
  d.goodHighControls = {1024, 1024, 6, OutputUpscaling::none};
  d.fluxControls = {1024, 1024, FluxCheckpoint::shipped().steps, OutputUpscaling::none};
  return d;
}

ModelReadinessReport ready() {
  ModelReadinessReport r = ModelReadinessReport::allAvailable();
  r.goodHighPack = GoodHighPackIdentity{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE};
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  r.fluxKlein4BPack = FluxKlein4BPackIdentity{pin.baseRevision, pin.clearRevision};
  return r;
}

const CastoraVudePackIdentity classicPack{0.75, CastoraVudePrecision::bf16, "flow-euler"};

struct Outcome {
  std::optional<GenerationRequest> request;
  std::vector<std::string> messages;
  std::vector<GenerationField> fields;
};

Outcome make(const GenerationDraft& d, const ModelReadinessReport& readiness = ready(),
             const QuantizationBackendResolver& resolver = QuantizationBackendResolver::baselineOnly(),
             const CastoraVudePackIdentity& pack = classicPack, std::uint64_t seed = 99) {
  Outcome out;
  try {
    out.request = d.makeRequest(seed, readiness, resolver, pack);
  } catch (const GenerationValidationError& e) {
    for (const auto& issue : e.issues()) {
      out.messages.push_back(issue.message);
      out.fields.push_back(issue.field);
    }
  }
  return out;
}

using Messages = std::vector<std::string>;

TEST(MakeRequestTests, GathersEveryProblemInOrder) {
  using Edit = std::function<void(GenerationDraft&)>;
  const std::tuple<const char*, ImageEngineKind, Edit, Messages> cases[] = {
      {"blank brief with effective text", ImageEngineKind::diri2,
       [](GenerationDraft& d) {
         d.visualBrief = " \n\t";
         d.effectiveBrief = "something";
       },
       {"Describe your picture first."}},
      {"empty brief and zero steps", ImageEngineKind::diri2,
       [](GenerationDraft& d) {
         d.visualBrief = "";
         d.standardControls.steps = 0;
       },
       {"Describe your picture first.", "Steps must be between 1 and 32."}},
      {"good/high 40 steps", ImageEngineKind::goodHigh, [](GenerationDraft& d) { d.goodHighControls.steps = 40; }, {}},
      {"good/high 41 steps", ImageEngineKind::goodHigh, [](GenerationDraft& d) { d.goodHighControls.steps = 41; },
       {"Steps must be between 1 and 40."}},
      {"flux 8 steps", ImageEngineKind::fluxKlein4B, [](GenerationDraft& d) { d.fluxControls.steps = 8; },
       {"This FLUX recipe requires exactly 4 steps."}},
      {"diri2 width 255", ImageEngineKind::diri2, [](GenerationDraft& d) { d.standardControls.width = 255; },
       {"Width and height must be between 256 and 16384."}},
      {"flux width 63", ImageEngineKind::fluxKlein4B, [](GenerationDraft& d) { d.fluxControls.width = 63; },
       {"Width and height must be between 64 and 4096."}},
      {"inpaint on diri2", ImageEngineKind::diri2,
       [](GenerationDraft& d) {
         d.editMode = EditMode::inpaint;
         d.editSource = picture("s");
       },
       {"This model does not support mask editing.", "Draw a mask over the area to change."}},
      {"inpaint mask size", ImageEngineKind::goodHigh,
       [](GenerationDraft& d) {
         d.editMode = EditMode::inpaint;
         d.editSource = picture("s");
         d.inpaintMaskAsset = picture("m", PixelDimensions{256, 256});
       },
       {"The mask must match the source picture."}},
      {"edit without source", ImageEngineKind::goodHigh, [](GenerationDraft& d) { d.editMode = EditMode::fullPicture; },
       {"Pick a picture to edit."}},
      {"good/high 8 styles with source and mask", ImageEngineKind::goodHigh,
       [](GenerationDraft& d) {
         d.editMode = EditMode::inpaint;
         d.editSource = picture("s");
         d.inpaintMaskAsset = picture("m");
         d.styleReferences.assign(8, picture("r"));
       },
       {}},
      {"good/high 9 styles with source and mask", ImageEngineKind::goodHigh,
       [](GenerationDraft& d) {
         d.editMode = EditMode::inpaint;
         d.editSource = picture("s");
         d.inpaintMaskAsset = picture("m");
         d.styleReferences.assign(9, picture("r"));
       },
       {"This model supports up to 10 pictures, including source and mask."}},
      {"references on diri2", ImageEngineKind::diri2, [](GenerationDraft& d) { d.styleReferences = {picture("r")}; },
       {"This model does not support generation with references."}},
      {"references on a diri2 edit", ImageEngineKind::diri2,
       [](GenerationDraft& d) {
         d.editMode = EditMode::fullPicture;
         d.editSource = picture("s");
         d.styleReferences = {picture("r")};
       },
       {}},
      {"turbo guidance 2", ImageEngineKind::goodHigh, [](GenerationDraft& d) { d.goodHighGuidance = 2.0f; },
       {"Good and High guidance is incompatible with the selected mode."}},
      {"full guidance 2", ImageEngineKind::goodHigh,
       [](GenerationDraft& d) {
         d.selectGoodHighMode(GoodHighMode::full);
         d.goodHighGuidance = 2.0f;
       },
       {}},
  };
  for (const auto& [name, engine, edit, expected] : cases) {
    GenerationDraft d = draft(engine);
    edit(d);
    Outcome out = make(d);
    EXPECT_EQ(expected, out.messages) << name;
    EXPECT_EQ(expected.empty(), out.request.has_value()) << name;
    // Every request it returns is coherent and survives a JSON round trip unchanged.
    if (out.request) {
      EXPECT_NO_THROW(out.request->validateCoherence()) << name;
      auto back = Platform::Json::decode<GenerationRequest>(Platform::Json::parse(Platform::Json::dump(Platform::Json::encode(*out.request))));
      EXPECT_EQ(*out.request, back) << name;
    }
  }
}

TEST(MakeRequestTests, GuidanceIssueIsFiledUnderSteps) {
  GenerationDraft d = draft(ImageEngineKind::goodHigh);
  d.goodHighGuidance = 2.0f;
  EXPECT_EQ(std::vector<GenerationField>{GenerationField::steps}, make(d).fields);
}

TEST(MakeRequestTests, ReadinessAndPacks) {
  ModelReadinessReport notReady = ready();
  notReady.findings.clear();
  EXPECT_EQ(Messages{"Model setup is not ready."}, make(draft(ImageEngineKind::diri2), notReady).messages);

  ModelReadinessReport noPacks = ready();
  noPacks.goodHighPack.reset();
  noPacks.fluxKlein4BPack.reset();
  EXPECT_EQ(Messages{"The Good and High model pack is not installed."}, make(draft(ImageEngineKind::goodHigh), noPacks).messages);
  EXPECT_EQ(Messages{"Fast requires its model reference."}, make(draft(ImageEngineKind::fluxKlein4B), noPacks).messages);

  ModelReadinessReport otherFast = ready();
  otherFast.fluxKlein4BPack->baseRevision = std::string(40, '0');
  EXPECT_EQ(Messages{"Fast components are incompatible: invalidIdentity"},
            make(draft(ImageEngineKind::fluxKlein4B), otherFast).messages);

  EXPECT_EQ(Messages{"The Classic model pack is not installed."},
            make(draft(ImageEngineKind::castoraVude), ready(), QuantizationBackendResolver::baselineOnly(),
                 CastoraVudePackIdentity::placeholder)
                .messages);
  GenerationDraft classicEdit = draft(ImageEngineKind::castoraVude);
  classicEdit.editMode = EditMode::fullPicture;
  classicEdit.editSource = picture("s");
  Outcome edit = make(classicEdit, ready(), QuantizationBackendResolver::baselineOnly(), CastoraVudePackIdentity::placeholder);
  ASSERT_TRUE(edit.request);
  EXPECT_EQ(0.6, edit.request->referenceStrength());
}

TEST(MakeRequestTests, BackendResolverAnswers) {
  std::atomic<int> calls{0};
  QuantizationBackendResolver fallback([&](QuantizationBackend, Precision, TextEncoder) {
    ++calls;
    return BackendResolution::available(QuantizationBackend::orbitQuant);
  });
  EXPECT_EQ(Messages{"Requested backend cannot silently fall back."},
            make(draft(ImageEngineKind::diri2), ready(), fallback).messages);
  QuantizationBackendResolver unavailable(
      [](QuantizationBackend, Precision, TextEncoder) { return BackendResolution::unavailable("Runtime is missing \u2014 reinstall."); });
  Outcome out = make(draft(ImageEngineKind::diri2), ready(), unavailable);
  EXPECT_EQ(Messages{"Runtime is missing \u2014 reinstall."}, out.messages);
  EXPECT_EQ(std::vector<GenerationField>{GenerationField::quantizationBackend}, out.fields);

  calls = 0;
  GenerationDraft edit = draft(ImageEngineKind::diri2);
  edit.editMode = EditMode::fullPicture;
  edit.editSource = picture("s");
  EXPECT_TRUE(make(edit, ready(), fallback).request);
  EXPECT_EQ(0, calls.load());
}

TEST(MakeRequestTests, AssemblesTheRequest) {
  GenerationDraft d = draft(ImageEngineKind::diri2);
  d.standardControls = {1000, 1000, 3, OutputUpscaling::realESRGAN2x};
  d.effectiveBrief = " a red kite over hills ";
  d.seedMode = SeedMode::fixed(7);
  d.transparentBackground = true;
  GenerationRequest r = *make(d).request;
  EXPECT_EQ("a red kite over hills", r.visualBrief());
  EXPECT_EQ("a red kite", r.sourceBrief());
  EXPECT_EQ(7u, r.seed());
  EXPECT_EQ(1000, r.outputWidth());
  EXPECT_EQ((PixelDimensions{1008, 1008}), r.outputCanvas());
  EXPECT_EQ(12, r.steps());
  EXPECT_EQ(OutputUpscaling::none, r.upscaling());
  EXPECT_FALSE(r.transparentBackground());
  EXPECT_EQ(Diri2Route::standard, *r.diri2Route());
  EXPECT_EQ((OutputSpecification{AspectRatio::custom, OutputSize::standard, 1000, 1000}), r.requestedOutput());

  d.effectiveBrief = "a red kite";
  d.seedMode = SeedMode::randomEachTime();
  GenerationRequest same = *make(d).request;
  EXPECT_EQ("a red kite", same.visualBrief());
  EXPECT_FALSE(same.sourceBrief());
  EXPECT_EQ(99u, same.seed());

  GenerationDraft classic = draft(ImageEngineKind::castoraVude);
  classic.fastControls = {1000, 1000, 4, OutputUpscaling::none};
  EXPECT_EQ((CastoraVudeRoute{0.75, CastoraVudePrecision::bf16, "flow-euler", 1008, 1008, 4}),
            *make(classic).request->castoraVudeRoute());

  GenerationDraft goodHigh = draft(ImageEngineKind::goodHigh);
  goodHigh.goodHighControls = {1000, 1000, 6, OutputUpscaling::none};
  goodHigh.transparentBackground = true;
  GenerationRequest gh = *make(goodHigh).request;
  EXPECT_EQ((PixelDimensions{1024, 1024}), gh.outputCanvas());
  EXPECT_TRUE(gh.transparentBackground());
  EXPECT_EQ(GoodHighRecipe::dynamicExponentialEuler, gh.goodHighRoute()->recipe);

  ModelReadinessReport withAdapters = ready();
  withAdapters.goodHighAdapters = {GoodHighTurbo::adapterIdentity()};
  goodHigh.goodHighControls = {1024, 1024, 6, OutputUpscaling::none};
  GenerationRequest fixed = *make(goodHigh, withAdapters).request;
  EXPECT_EQ(GoodHighRecipe::fixedEuler, fixed.goodHighRoute()->recipe);
  EXPECT_FALSE(fixed.outputCanvas());

  GenerationRequest fast = *make(draft(ImageEngineKind::fluxKlein4B)).request;
  EXPECT_EQ(FluxCheckpoint::shipped().steps, fast.fluxKlein4BRoute()->steps);
  EXPECT_FALSE(fast.fluxKlein4BRoute()->adapter);
}

TEST(MakeRequestTests, SavedComponentsMustMatchTheInstalledOnes) {
  GenerationDraft d = draft(ImageEngineKind::goodHigh);
  GoodHighRoute restored{{GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder}, GoodHighRecipe::full(4.0f),
                         1024, 1024, 40, {}, {}};
  d.restoreGoodHighRoute(restored);
  d.goodHighControls.steps = 40;
  EXPECT_EQ(Messages{"Saved Good and High components are unavailable. Select quality to choose the installed runtime."},
            make(d).messages);

  FluxCheckpoint pin = FluxCheckpoint::shipped();
  GenerationDraft fast = draft(ImageEngineKind::fluxKlein4B);
  FluxKlein4BAdapterIdentity adapter{pin.adapters[0].campaign, 0.8f, pin.adapterRank, pin.adapterAlpha,
                                     pin.adapters[0].trigger};
  fast.restoreFluxRoute(FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 1024, 1024, pin.steps,
                                               pin.guidanceScale, adapter),
                        std::nullopt);
  GenerationRequest carried = *make(fast).request;
  EXPECT_EQ(adapter, carried.fluxKlein4BRoute()->adapter);

  ModelReadinessReport otherPack = ready();
  // The same pinned revisions, so the pack check passes; but the saved route names another clear revision.
  fast.restoredFluxRoute->pack.clearRevision = std::string(40, 'f');
  EXPECT_EQ(Messages{"Fast components are incompatible: invalidIdentity"}, make(fast, otherPack).messages);
}

}  // namespace
