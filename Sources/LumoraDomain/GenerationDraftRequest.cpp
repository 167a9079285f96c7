// Turning the draft into a validated request.
#include <cmath>

#include "LumoraDomain/EngineRoutes.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraDomain/ImageDimensionPolicy.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraDomain/QuantizationBackendResolver.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Foundation/Text.h"

namespace LumoraDomain {

namespace {

std::string fastIncompatibility(const std::exception& e) { return std::string("Fast components are incompatible: ") + e.what(); }

}  // namespace

GenerationRequest GenerationDraft::makeRequest(std::uint64_t seed, const ModelReadinessReport& readiness,
                                               const QuantizationBackendResolver& backendResolver,
                                               const CastoraVudePackIdentity& castoraPack) const {
  const std::string typed = Platform::Text::trimmed(visualBrief);
  std::optional<std::string> effective;
  if (effectiveBrief) {
    std::string trimmedEffective = Platform::Text::trimmed(*effectiveBrief);
    if (!trimmedEffective.empty() && !Platform::Text::equal(trimmedEffective, typed)) effective = trimmedEffective;
  }
  const ImageEngineKind engine = imageEngine;
  const ModeControls& controls = activeControls();
  const ModeControls defaults = defaultModeControls();
  const std::optional<PixelDimensions> canvas = ImageDimensionPolicy::aligned(defaults.width, defaults.height, engine);
  const auto pin = FluxCheckpoint::shippedPin();

  std::vector<GenerationValidationIssue> issues;
  auto issue = [&](GenerationField field, std::string message) { issues.push_back({field, std::move(message)}); };

  if (typed.empty()) issue(GenerationField::visualBrief, "Describe your picture first.");
  if (!canvas) {
    issue(GenerationField::dimensions, engine == ImageEngineKind::fluxKlein4B
                                           ? "Width and height must be between 64 and 4096."
                                           : "Width and height must be between 256 and 16384.");
  }
  if (engine == ImageEngineKind::fluxKlein4B) {
    const std::int64_t pinned = pin ? pin->steps : 0;
    if (controls.steps != pinned) {
      issue(GenerationField::steps, "This FLUX recipe requires exactly " + std::to_string(pinned) + " steps.");
    }
  } else {
    const std::int64_t maximum = engine == ImageEngineKind::goodHigh ? 40 : 32;
    if (controls.steps < 1 || controls.steps > maximum) {
      issue(GenerationField::steps, "Steps must be between 1 and " + std::to_string(maximum) + ".");
    }
  }
  if (!readiness.isReady()) issue(GenerationField::readiness, "Model setup is not ready.");
  if (editMode != EditMode::none && !editSource) issue(GenerationField::editSource, "Pick a picture to edit.");
  if (editMode == EditMode::inpaint) {
    if (engine != ImageEngineKind::goodHigh) issue(GenerationField::editMode, "This model does not support mask editing.");
    if (!inpaintMaskAsset) issue(GenerationField::editMode, "Draw a mask over the area to change.");
    if (editSource && inpaintMaskAsset &&
        (!editSource->pixelDimensions || !inpaintMaskAsset->pixelDimensions ||
         *editSource->pixelDimensions != *inpaintMaskAsset->pixelDimensions)) {
      issue(GenerationField::editMode, "The mask must match the source picture.");
    }
  }
  const std::int64_t maximumImages = pictureCapabilities(engine).maximumImages;
  if (static_cast<std::int64_t>(referenceAssets().size()) > maximumImages) {
    issue(GenerationField::referenceAsset,
          "This model supports up to " + std::to_string(maximumImages) + " pictures, including source and mask.");
  }
  if (editMode == EditMode::none && !styleReferences.empty() && !supportsReferenceGeneration(engine)) {
    issue(GenerationField::referenceAsset, "This model does not support generation with references.");
  }

  const bool pictureEdit = editMode == EditMode::fullPicture && editSource.has_value();
  switch (engine) {
    case ImageEngineKind::goodHigh:
      if (!std::isfinite(goodHighGuidance) || goodHighGuidance < 1.0f ||
          (goodHighMode == GoodHighMode::turbo && goodHighGuidance != 1.0f)) {
        issue(GenerationField::steps, "Good and High guidance is incompatible with the selected mode.");
      }
      if (!readiness.goodHighPack) issue(GenerationField::imageEngine, "The Good and High model pack is not installed.");
      break;
    case ImageEngineKind::fluxKlein4B:
      if (!readiness.fluxKlein4BPack) {
        issue(GenerationField::imageEngine, "Fast requires its model reference.");
      } else {
        try {
          readiness.fluxKlein4BPack->validate();
          validateRestoredFluxRoute();
        } catch (const FluxCheckpointError& e) {
          issue(GenerationField::imageEngine, fastIncompatibility(e));
        } catch (const FluxKlein4BRouteError& e) {
          issue(GenerationField::imageEngine, fastIncompatibility(e));
        }
      }
      break;
    case ImageEngineKind::castoraVude:
      if (pictureEdit) break;
      if (castoraPack.scheduler.empty() || !(castoraPack.strength > 0)) {
        issue(GenerationField::imageEngine, "The Classic model pack is not installed.");
      }
      break;
    case ImageEngineKind::diri2: {
      if (pictureEdit) break;
      BackendResolution resolution =
          backendResolver.resolve(QuantizationBackend::baseline, Precision::int8, TextEncoder::creative);
      if (const auto* unavailable = std::get_if<BackendResolution::Unavailable>(&resolution.value())) {
        issue(GenerationField::quantizationBackend, unavailable->reason);
      } else if (std::get<BackendResolution::Available>(resolution.value()).effective != QuantizationBackend::baseline) {
        issue(GenerationField::quantizationBackend, "Requested backend cannot silently fall back.");
      }
      break;
    }
  }
  if (!issues.empty()) throw GenerationValidationError(std::move(issues));

  const std::int64_t W = canvas->width;
  const std::int64_t H = canvas->height;
  const std::int64_t S = defaults.steps;
  std::optional<ImageGenerationRoute> route;
  switch (engine) {
    case ImageEngineKind::diri2: route = ImageGenerationRoute(Diri2Route::standard); break;
    case ImageEngineKind::castoraVude:
      route = ImageGenerationRoute(
          CastoraVudeRoute{castoraPack.strength, CastoraVudePrecision::bf16, castoraPack.scheduler, W, H, S});
      break;
    case ImageEngineKind::goodHigh: {
      validateRestoredGoodHighRoute();
      if (restoredGoodHighRoute && (restoredGoodHighRoute->pack.precision != readiness.goodHighPack->precision ||
                                    restoredGoodHighRoute->adapters != readiness.goodHighAdapters)) {
        throw GenerationValidationError(
            GenerationField::imageEngine,
            "Saved Good and High components are unavailable. Select quality to choose the installed runtime.");
      }
      const GoodHighRecipe& turbo =
          readiness.goodHighAdapters.empty() ? GoodHighRecipe::dynamicExponentialEuler : GoodHighRecipe::fixedEuler;
      GoodHighRoute goodHigh{*readiness.goodHighPack, goodHighRecipe(turbo), W, H, S, readiness.goodHighAdapters,
                             std::nullopt};
      goodHigh.validate();
      route = ImageGenerationRoute(std::move(goodHigh));
      break;
    }
    case ImageEngineKind::fluxKlein4B: {
      const FluxKlein4BPackIdentity& pack = *readiness.fluxKlein4BPack;
      if (restoredFluxRoute && (restoredFluxRoute->pack.baseRevision != pack.baseRevision ||
                                restoredFluxRoute->pack.clearRevision != pack.clearRevision)) {
        throw GenerationValidationError(GenerationField::imageEngine,
                                        "Saved Fast components are unavailable. Select quality to choose the current model.");
      }
      FluxKlein4BRoute fast = FluxKlein4BRoute::make(
          pack, W, H, S, pin ? pin->guidanceScale : 0.0f,
          restoredFluxRoute ? restoredFluxRoute->adapter : std::optional<FluxKlein4BAdapterIdentity>{});
      fast.validate();
      route = ImageGenerationRoute(std::move(fast));
      break;
    }
  }

  const bool editing = editMode != EditMode::none;
  GenerationRequest::Fields f;
  f.visualBrief = effective ? *effective : typed;
  if (effective) f.sourceBrief = typed;
  f.steps = S;
  f.seed = seedMode.fixedSeed().value_or(seed);
  f.outputWidth = defaults.width;
  f.outputHeight = defaults.height;
  if (*canvas != PixelDimensions{defaults.width, defaults.height}) f.outputCanvas = canvas;
  f.requestedOutput = OutputSpecification{AspectRatio::custom, OutputSize::standard, defaults.width, defaults.height};
  if (editing) f.referenceAsset = editSource;
  if (editing && (engine == ImageEngineKind::diri2 || engine == ImageEngineKind::castoraVude)) {
    f.referenceStrength = referenceStrength;
  }
  f.transparentBackground = engine == ImageEngineKind::goodHigh && transparentBackground;
  f.route = std::move(*route);
  f.editMode = editMode;
  if (editMode == EditMode::inpaint) {
    f.inpaintMaskAsset = inpaintMaskAsset;
    f.maskDrawing = maskDrawing;
  }
  f.styleReferences = styleReferences;
  return GenerationRequest(std::move(f));
}

}  // namespace LumoraDomain
