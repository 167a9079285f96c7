#pragma once
// The payload-free errors that say a request or an engine route does not hold together. They
// carry no text of their own; where a message needs one, it is the bare case name.
#include "LumoraCore/CaseError.h"

namespace LumoraDomain {

enum class FluxKlein4BRouteErrorKind { invalidIdentity, invalidRecipe, invalidGeometry, invalidAdapter, requestMismatch };
LUMORA_RAW_ENUM(FluxKlein4BRouteErrorKind, {FluxKlein4BRouteErrorKind::invalidIdentity, "invalidIdentity"},
                {FluxKlein4BRouteErrorKind::invalidRecipe, "invalidRecipe"},
                {FluxKlein4BRouteErrorKind::invalidGeometry, "invalidGeometry"},
                {FluxKlein4BRouteErrorKind::invalidAdapter, "invalidAdapter"},
                {FluxKlein4BRouteErrorKind::requestMismatch, "requestMismatch"})

enum class GoodHighRouteErrorKind {
  invalidIdentity,
  invalidRecipe,
  invalidAdapter,
  invalidGeometry,
  duplicateAdapter,
  requestMismatch
};
LUMORA_RAW_ENUM(GoodHighRouteErrorKind, {GoodHighRouteErrorKind::invalidIdentity, "invalidIdentity"},
                {GoodHighRouteErrorKind::invalidRecipe, "invalidRecipe"},
                {GoodHighRouteErrorKind::invalidAdapter, "invalidAdapter"},
                {GoodHighRouteErrorKind::invalidGeometry, "invalidGeometry"},
                {GoodHighRouteErrorKind::duplicateAdapter, "duplicateAdapter"},
                {GoodHighRouteErrorKind::requestMismatch, "requestMismatch"})

enum class GenerationRequestCanvasErrorKind { canvasMismatch };
LUMORA_RAW_ENUM(GenerationRequestCanvasErrorKind, {GenerationRequestCanvasErrorKind::canvasMismatch, "canvasMismatch"})

// Fast route and its execution records.
class FluxKlein4BRouteError : public LumoraCore::CaseError<FluxKlein4BRouteErrorKind> {
 public:
  using CaseError::CaseError;
};

// Good/High route, recipe, adapters and execution counts.
class GoodHighRouteError : public LumoraCore::CaseError<GoodHighRouteErrorKind> {
 public:
  using CaseError::CaseError;
};

// A request whose output canvas does not fit its asked size.
class GenerationRequestCanvasError : public LumoraCore::CaseError<GenerationRequestCanvasErrorKind> {
 public:
  using CaseError::CaseError;
};

}  // namespace LumoraDomain
