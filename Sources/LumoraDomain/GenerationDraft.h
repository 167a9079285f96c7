#pragma once
// The studio's editable picture order. Keeps controls for every engine at once, so switching
// engines never loses another engine's size. Its reader accepts the older v1 and v2 layouts and
// legacy keys; its writer always produces the current layout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/EditMode.h"
#include "LumoraDomain/FluxKlein4BRoute.h"
#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "LumoraDomain/ImageEngineKind.h"
#include "LumoraDomain/ImageMaskDrawing.h"
#include "LumoraDomain/ModeControls.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

class GenerationRequest;
struct ModelReadinessReport;
class QuantizationBackendResolver;
struct CastoraVudePackIdentity;

struct GenerationDraft {
  std::string visualBrief;
  std::optional<std::string> effectiveBrief;
  ImageEngineKind imageEngine = ImageEngineKind::diri2;
  ModeControls standardControls;
  // Controls of the Classic engine (`castoraVude`), not of Fast.
  ModeControls fastControls;
  ModeControls goodHighControls;
  ModeControls fluxControls;
  std::optional<FluxKlein4BRoute> restoredFluxRoute;
  GoodHighMode goodHighMode = GoodHighMode::turbo;
  float goodHighGuidance = 1.0f;
  std::optional<GoodHighRoute> restoredGoodHighRoute;
  SeedMode seedMode = SeedMode::randomEachTime();
  EditMode editMode = EditMode::none;
  double referenceStrength = 0.6;
  bool transparentBackground = false;
  std::optional<ReferenceAssetDescriptor> editSource;
  std::optional<ImageMaskDrawing> maskDrawing;
  std::optional<ReferenceAssetDescriptor> inpaintMaskAsset;
  std::vector<ReferenceAssetDescriptor> styleReferences;

  // The controls of `imageEngine`.
  const ModeControls& activeControls() const;
  ModeControls& activeControls();
  // Steps the current engine runs with (Fast: the pin's steps, 0 without a pin).
  std::int64_t defaultSteps() const;
  // The active size with `defaultSteps` and no upscaling.
  ModeControls defaultModeControls() const;
  GenerationDraft withDefaultModeControls() const;

  void selectFluxKlein4B();
  void selectGoodHighMode(GoodHighMode mode);
  void restoreFluxRoute(const FluxKlein4BRoute& route, const std::optional<PixelDimensions>& canvas);
  GoodHighMode restoreGoodHighRoute(const GoodHighRoute& route);
  // Throws the route's own error, or `requestMismatch` when its steps differ from the Fast controls.
  void validateRestoredFluxRoute() const;
  // Throws the route's own error, or `invalidRecipe` when mode or guidance disagree with it.
  void validateRestoredGoodHighRoute() const;
  // The recipe a Good/High request uses: the restored route's, the mode's, or `turbo` for turbo.
  GoodHighRecipe goodHighRecipe(const GoodHighRecipe& turbo) const;

  // Checks the draft against its engine, the installed packs and readiness, and builds the request.
  // Throws one `GenerationValidationError` listing every problem found; after all checks pass,
  // route errors and the pin's error pass through unchanged. `seed` is used for random seed mode;
  // `castoraPack` may be `CastoraVudePackIdentity::placeholder` unless the engine is Classic.
  GenerationRequest makeRequest(std::uint64_t seed, const ModelReadinessReport& readiness,
                                const QuantizationBackendResolver& backendResolver,
                                const CastoraVudePackIdentity& castoraPack) const;

  // The pictures a request made from this draft carries, in request order.
  std::vector<ReferenceAssetDescriptor> referenceAssets() const;
  // Every reference picture the draft holds, whatever the edit mode.
  std::vector<ReferenceAssetDescriptor> allReferenceAssets() const;

  // Reading fails with the first problem: a decoding error, `GenerationDraftSchemaError`, a route
  // error, the pin's error or the mask drawing's `GenerationValidationError`.
  static GenerationDraft fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GenerationDraft&) const = default;
};

}  // namespace LumoraDomain
