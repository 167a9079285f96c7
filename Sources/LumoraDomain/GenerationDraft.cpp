#include "LumoraDomain/GenerationDraft.h"

#include <cmath>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/RouteErrors.h"
#include "LumoraDomain/SavedImageKey.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

std::int64_t pinnedSteps() {
  auto pin = FluxCheckpoint::shippedPin();
  return pin ? pin->steps : 0;
}

ModeControls defaultFluxControls() { return ModeControls{1024, 1024, pinnedSteps(), OutputUpscaling::none}; }
ModeControls defaultGoodHighControls() { return ModeControls{1024, 1024, 6, OutputUpscaling::none}; }
ModeControls defaultClassicControls() { return ModeControls{512, 512, 4, OutputUpscaling::none}; }

}  // namespace

const ModeControls& GenerationDraft::activeControls() const {
  return const_cast<GenerationDraft*>(this)->activeControls();
}

ModeControls& GenerationDraft::activeControls() {
  switch (imageEngine) {
    case ImageEngineKind::diri2: return standardControls;
    case ImageEngineKind::castoraVude: return fastControls;
    case ImageEngineKind::goodHigh: return goodHighControls;
    case ImageEngineKind::fluxKlein4B: return fluxControls;
  }
  return standardControls;
}

std::int64_t GenerationDraft::defaultSteps() const {
  switch (imageEngine) {
    case ImageEngineKind::diri2: return 12;
    case ImageEngineKind::castoraVude: return 4;
    case ImageEngineKind::goodHigh: return stepCount(goodHighMode);
    case ImageEngineKind::fluxKlein4B: return pinnedSteps();
  }
  return 12;
}

ModeControls GenerationDraft::defaultModeControls() const {
  const ModeControls& active = activeControls();
  return ModeControls{active.width, active.height, defaultSteps(), OutputUpscaling::none};
}

GenerationDraft GenerationDraft::withDefaultModeControls() const {
  GenerationDraft copy = *this;
  copy.activeControls() = defaultModeControls();
  return copy;
}

void GenerationDraft::selectFluxKlein4B() {
  imageEngine = ImageEngineKind::fluxKlein4B;
  restoredFluxRoute.reset();
  fluxControls.steps = pinnedSteps();
}

void GenerationDraft::selectGoodHighMode(GoodHighMode mode) {
  restoredGoodHighRoute.reset();
  goodHighMode = mode;
  goodHighControls.steps = stepCount(mode);
  if (mode == GoodHighMode::turbo) goodHighGuidance = 1.0f;
}

void GenerationDraft::restoreFluxRoute(const FluxKlein4BRoute& route, const std::optional<PixelDimensions>& canvas) {
  imageEngine = ImageEngineKind::fluxKlein4B;
  restoredFluxRoute = route;
  fluxControls.width = canvas ? canvas->width : route.width;
  fluxControls.height = canvas ? canvas->height : route.height;
  fluxControls.steps = route.steps;
}

GoodHighMode GenerationDraft::restoreGoodHighRoute(const GoodHighRoute& route) {
  restoredGoodHighRoute = route;
  goodHighMode = route.recipe.mode();
  goodHighGuidance = route.recipe.guidance;
  return goodHighMode;
}

void GenerationDraft::validateRestoredFluxRoute() const {
  if (!restoredFluxRoute) return;
  restoredFluxRoute->validate();
  if (restoredFluxRoute->steps != fluxControls.steps) {
    throw FluxKlein4BRouteError(FluxKlein4BRouteErrorKind::requestMismatch);
  }
}

void GenerationDraft::validateRestoredGoodHighRoute() const {
  if (!restoredGoodHighRoute) return;
  restoredGoodHighRoute->validate();
  if (goodHighMode != restoredGoodHighRoute->recipe.mode() || goodHighGuidance != restoredGoodHighRoute->recipe.guidance) {
    throw GoodHighRouteError(GoodHighRouteErrorKind::invalidRecipe);
  }
}

GoodHighRecipe GenerationDraft::goodHighRecipe(const GoodHighRecipe& turbo) const {
  if (restoredGoodHighRoute) return restoredGoodHighRoute->recipe;
  switch (goodHighMode) {
    case GoodHighMode::full: return GoodHighRecipe::linear(std::string(GoodHighRecipe::fullID), goodHighGuidance, 40);
    case GoodHighMode::ab18: return GoodHighRecipe::teacherQuadrature18(goodHighGuidance);
    case GoodHighMode::turbo: return turbo;
  }
  return turbo;
}

std::vector<ReferenceAssetDescriptor> GenerationDraft::referenceAssets() const {
  std::vector<ReferenceAssetDescriptor> out;
  if (editMode != EditMode::none && editSource) out.push_back(*editSource);
  if (editMode == EditMode::inpaint && inpaintMaskAsset) out.push_back(*inpaintMaskAsset);
  out.insert(out.end(), styleReferences.begin(), styleReferences.end());
  return out;
}

std::vector<ReferenceAssetDescriptor> GenerationDraft::allReferenceAssets() const {
  std::vector<ReferenceAssetDescriptor> out;
  if (editSource) out.push_back(*editSource);
  if (inpaintMaskAsset) out.push_back(*inpaintMaskAsset);
  out.insert(out.end(), styleReferences.begin(), styleReferences.end());
  return out;
}

Value GenerationDraft::toJson() const {
  return KeyedWriter()
      .required("visualBrief", visualBrief)
      .required("imageEngine", imageEngine)
      .required("standardControls", standardControls)
      .required("fastControls", fastControls)
      .required("goodHighControls", goodHighControls)
      .required("fluxControls", fluxControls)
      .optional("restoredFluxRoute", restoredFluxRoute)
      .required("goodHighMode", goodHighMode)
      .required("goodHighGuidance", goodHighGuidance)
      .optional("restoredGoodHighRoute", restoredGoodHighRoute)
      .required("seedMode", seedMode)
      .required("editMode", editMode)
      .required("referenceStrength", referenceStrength)
      .required("transparentBackground", transparentBackground)
      .optional("editSource", editSource)
      .optional("maskDrawing", maskDrawing)
      .optional("inpaintMaskAsset", inpaintMaskAsset)
      .required("styleReferences", styleReferences)
      .optional("effectiveBrief", effectiveBrief)
      .take();
}

GenerationDraft GenerationDraft::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  // Legacy keys whose names are known only at run time.
  const SavedImageKey legacyMode(LegacyIdentifiers::goodHighModeKey());
  const SavedImageKey legacyGuidance(LegacyIdentifiers::goodHighGuidanceKey());
  const SavedImageKey legacyRoute(LegacyIdentifiers::restoredGoodHighRouteKey());
  const SavedImageKey legacyControls(LegacyIdentifiers::goodHighControlsKey());

  GenerationDraft d;
  std::optional<ModeControls> storedFluxControls = r.optional<ModeControls>("fluxControls");
  d.restoredFluxRoute = r.optional<FluxKlein4BRoute>("restoredFluxRoute");
  if (d.restoredFluxRoute) d.restoredFluxRoute->validate();
  d.goodHighMode = r.optionalFirst<GoodHighMode>({"goodHighMode", legacyMode.stringValue}).value_or(GoodHighMode::turbo);
  d.goodHighGuidance = r.optionalFirst<float>({"goodHighGuidance", legacyGuidance.stringValue}).value_or(1.0f);
  d.restoredGoodHighRoute = r.optionalFirst<GoodHighRoute>({"restoredGoodHighRoute", legacyRoute.stringValue});
  if (!std::isfinite(d.goodHighGuidance) || d.goodHighGuidance < 1.0f) {
    throw GoodHighRouteError(GoodHighRouteErrorKind::invalidRecipe);
  }

  d.editMode = r.optional<EditMode>("editMode").value_or(EditMode::none);
  d.referenceStrength = r.optional<double>("referenceStrength").value_or(0.6);
  d.transparentBackground = r.optional<bool>("transparentBackground").value_or(false);
  d.editSource = r.optional<ReferenceAssetDescriptor>("editSource");
  d.maskDrawing = r.optional<ImageMaskDrawing>("maskDrawing");
  if (d.maskDrawing) {
    ImageMaskDrawing::validatedDimensions(d.maskDrawing->dimensions.width, d.maskDrawing->dimensions.height,
                                          d.maskDrawing->strokes);
  }
  d.inpaintMaskAsset = r.optional<ReferenceAssetDescriptor>("inpaintMaskAsset");
  d.styleReferences =
      r.optional<std::vector<ReferenceAssetDescriptor>>("styleReferences").value_or(std::vector<ReferenceAssetDescriptor>{});
  std::optional<std::string> effectiveBrief = r.optional<std::string>("effectiveBrief");
  std::optional<std::string> briefSource = r.optional<std::string>("briefSource");

  // The older brief form kept the typed text under "briefSource" and the sent text under "visualBrief".
  auto migrateBrief = [&](std::string typed) {
    if (effectiveBrief) {
      d.visualBrief = std::move(typed);
      d.effectiveBrief = effectiveBrief;
    } else if (briefSource) {
      d.visualBrief = *briefSource;
      d.effectiveBrief = std::move(typed);
    } else {
      d.visualBrief = std::move(typed);
    }
  };

  // The layout is decided by which keys exist, whatever their values.
  const bool v2 = r.containsKey("standardControls") || r.containsKey("fastControls") || r.containsKey("imageEngine");
  if (v2) {
    auto requiredV2 = [&](const char* key) {
      if (!r.has(key)) throw GenerationDraftSchemaError::incompleteV2();
    };
    requiredV2("imageEngine");
    d.imageEngine = r.required<ImageEngineKind>("imageEngine");
    requiredV2("standardControls");
    ModeControls standard = r.required<ModeControls>("standardControls");
    requiredV2("fastControls");
    ModeControls classic = r.required<ModeControls>("fastControls");
    migrateBrief(r.optional<std::string>("visualBrief").value_or(""));

    if (storedFluxControls) {
      d.fluxControls = storedFluxControls->validated(ImageEngineKind::fluxKlein4B, DraftSchema::v2);
    } else if (d.imageEngine == ImageEngineKind::fluxKlein4B) {
      throw GenerationDraftSchemaError::incompleteV2();
    } else {
      d.fluxControls = defaultFluxControls();
    }
    d.standardControls = standard.validated(ImageEngineKind::diri2, DraftSchema::v2);
    d.fastControls = classic.validated(ImageEngineKind::castoraVude, DraftSchema::v2);

    auto goodHigh = r.optionalFirst<ModeControls>({"goodHighControls", legacyControls.stringValue});
    if (!goodHigh) {
      if (d.imageEngine == ImageEngineKind::goodHigh) throw GenerationDraftSchemaError::incompleteV2();
      d.goodHighControls = defaultGoodHighControls();
    } else {
      if (goodHigh->steps < 1 || goodHigh->steps > 40) {
        throw GenerationDraftSchemaError::invalidSteps(goodHigh->steps, DraftSchema::v2);
      }
      // Good/High runs up to 40 steps, more than the general rule allows: only the size is checked there.
      ModeControls sizeOnly = *goodHigh;
      sizeOnly.steps = 1;
      sizeOnly.validated(ImageEngineKind::goodHigh, DraftSchema::v2);
      d.goodHighControls = *goodHigh;
    }
    d.seedMode = r.optional<SeedMode>("seedMode").value_or(SeedMode::randomEachTime());
    d.validateRestoredGoodHighRoute();
    d.validateRestoredFluxRoute();
    return d;
  }

  migrateBrief(r.optional<std::string>("visualBrief").value_or(""));
  d.imageEngine = r.optional<bool>("fastEngine").value_or(false) ? ImageEngineKind::castoraVude : ImageEngineKind::diri2;
  OutputSpecification output = r.optional<OutputSpecification>("output").value_or(
      OutputSpecification{AspectRatio::square, OutputSize::standard, 1024, 1024});
  std::int64_t steps = 6;
  if (auto mode = r.optional<StepsMode>("stepsMode")) {
    if (const auto* custom = std::get_if<StepsMode::Custom>(&mode->value())) {
      if (custom->steps < 1 || custom->steps > 32) throw GenerationDraftSchemaError::invalidSteps(custom->steps, DraftSchema::v1);
      steps = custom->steps;
    } else {
      steps = *mode->stepCount();
    }
  }
  OutputUpscaling upscaling = r.optional<OutputUpscaling>("upscaling").value_or(OutputUpscaling::none);
  PixelDimensions size = output.clampedPixelDimensions();
  d.standardControls =
      ModeControls{size.width, size.height, steps, upscaling}.validated(ImageEngineKind::diri2, DraftSchema::v1);
  d.fastControls = defaultClassicControls();
  d.fluxControls = defaultFluxControls();
  d.goodHighControls = defaultGoodHighControls();
  d.seedMode = r.optional<SeedMode>("seedMode").value_or(SeedMode::randomEachTime());
  d.validateRestoredGoodHighRoute();
  return d;
}

}  // namespace LumoraDomain
