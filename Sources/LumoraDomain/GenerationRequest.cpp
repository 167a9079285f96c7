#include "LumoraDomain/GenerationRequest.h"

#include "LumoraDomain/GenerationValidationError.h"
#include "LumoraDomain/ImageDimensionPolicy.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

GenerationRequest GenerationRequest::diri2(std::string visualBrief, std::optional<std::string> sourceBrief,
                                           std::string exclusions, bool guidanceEnabled, std::int64_t steps,
                                           std::uint64_t seed, std::optional<std::int64_t> outputWidth,
                                           std::optional<std::int64_t> outputHeight, OutputSpecification requestedOutput,
                                           std::optional<ReferenceAssetDescriptor> referenceAsset,
                                           std::optional<double> referenceStrength, OutputUpscaling upscaling,
                                           Diri2Route route) {
  Fields f;
  f.visualBrief = std::move(visualBrief);
  f.sourceBrief = std::move(sourceBrief);
  f.exclusions = std::move(exclusions);
  f.guidanceEnabled = guidanceEnabled;
  f.steps = steps;
  f.seed = seed;
  f.outputWidth = outputWidth;
  f.outputHeight = outputHeight;
  f.requestedOutput = requestedOutput;
  f.referenceAsset = std::move(referenceAsset);
  f.referenceStrength = referenceStrength;
  f.upscaling = upscaling;
  f.route = std::move(route);
  return GenerationRequest(std::move(f));
}

std::optional<Precision> GenerationRequest::precision() const {
  if (const auto* r = diri2Route()) return r->precision;
  return std::nullopt;
}
std::optional<TextEncoder> GenerationRequest::encoder() const {
  if (const auto* r = diri2Route()) return r->encoder;
  return std::nullopt;
}
std::optional<bool> GenerationRequest::turbo() const {
  if (const auto* r = diri2Route()) return r->turbo;
  return std::nullopt;
}
std::optional<QuantizationBackend> GenerationRequest::requestedBackend() const {
  if (const auto* r = diri2Route()) return r->requestedBackend;
  return std::nullopt;
}
std::optional<QuantizationBackend> GenerationRequest::effectiveBackend() const {
  if (const auto* r = diri2Route()) return r->effectiveBackend;
  return std::nullopt;
}
std::optional<std::string> GenerationRequest::backendArchiveIdentifier() const {
  if (const auto* r = diri2Route()) return r->backendArchiveIdentifier;
  return std::nullopt;
}

std::optional<PixelDimensions> GenerationRequest::upscaledDimensions() const {
  if (!fields_.outputWidth || !fields_.outputHeight) return std::nullopt;
  const std::int64_t factor = scaleFactor(fields_.upscaling);
  PixelDimensions out;
  if (__builtin_mul_overflow(*fields_.outputWidth, factor, &out.width) ||
      __builtin_mul_overflow(*fields_.outputHeight, factor, &out.height)) {
    return std::nullopt;
  }
  return out;
}

bool GenerationRequest::isPictureToPictureEdit() const {
  return fields_.editMode == EditMode::fullPicture && fields_.referenceAsset.has_value() &&
         (engine() == ImageEngineKind::diri2 || engine() == ImageEngineKind::castoraVude);
}

std::string GenerationRequest::engineInstruction() const {
  std::string text = fields_.visualBrief;
  if (fields_.editMode == EditMode::inpaint) text = std::string(inpaintInstruction) + "\n\n" + text;
  if (fields_.transparentBackground) text = std::string(transparentPrefix) + text + std::string(transparentSuffix);
  return text;
}

namespace {

// The asked size aligns to the canvas for the engine, and the canvas sides are accepted.
bool canvasFits(const GenerationRequest::Fields& f, const PixelDimensions& canvas, ImageEngineKind engine) {
  if (!f.outputWidth || !f.outputHeight) return false;
  if (!ImageDimensionPolicy::accepts(canvas.width, engine) || !ImageDimensionPolicy::accepts(canvas.height, engine)) {
    return false;
  }
  return ImageDimensionPolicy::aligned(*f.outputWidth, *f.outputHeight, engine) == canvas;
}

bool askedSizeIs(const GenerationRequest::Fields& f, std::int64_t width, std::int64_t height) {
  return f.outputWidth == width && f.outputHeight == height;
}

void checkGoodHighAgreement(const GenerationRequest::Fields& f, const GoodHighRoute& route) {
  route.validate();
  bool agrees;
  if (f.outputCanvas) {
    const PixelDimensions& canvas = *f.outputCanvas;
    agrees = route.steps == f.steps && canvas == PixelDimensions{route.width, route.height} &&
             canvasFits(f, canvas, ImageEngineKind::goodHigh) && f.requestedOutput.aspectRatio == AspectRatio::custom &&
             f.requestedOutput.customWidth == f.outputWidth && f.requestedOutput.customHeight == f.outputHeight;
  } else {
    agrees = askedSizeIs(f, route.width, route.height) && route.steps == f.steps &&
             f.requestedOutput.clampedPixelDimensions() == PixelDimensions{route.width, route.height};
  }
  if (!agrees) throw GoodHighRouteError(GoodHighRouteErrorKind::requestMismatch);
}

void checkFastAgreement(const GenerationRequest::Fields& f, const FluxKlein4BRoute& route) {
  auto mismatch = [](bool holds) {
    if (!holds) throw FluxKlein4BRouteError(FluxKlein4BRouteErrorKind::requestMismatch);
  };
  route.validate();
  const PixelDimensions asked = f.requestedOutput.pixelDimensions();
  if (f.outputCanvas) {
    const PixelDimensions& canvas = *f.outputCanvas;
    mismatch(route.steps == f.steps && canvas == PixelDimensions{route.width, route.height} &&
             canvasFits(f, canvas, ImageEngineKind::fluxKlein4B) && askedSizeIs(f, asked.width, asked.height) &&
             !f.guidanceEnabled);
  } else {
    mismatch(askedSizeIs(f, route.width, route.height) && route.steps == f.steps && !f.guidanceEnabled &&
             asked == PixelDimensions{route.width, route.height});
  }
  mismatch(f.exclusions.empty());
  mismatch(f.editMode != EditMode::inpaint);

  std::vector<const ReferenceAssetDescriptor*> pictures;
  if (f.referenceAsset) pictures.push_back(&*f.referenceAsset);
  for (const auto& reference : f.styleReferences) pictures.push_back(&reference);
  mismatch(pictures.size() <= 10);

  if (!route.execution) return;
  const FluxKlein4BExecution& execution = *route.execution;
  using Mode = FluxKlein4BExecution::Mode;
  const Mode expected =
      f.editMode == EditMode::fullPicture ? Mode::edit : (pictures.empty() ? Mode::generate : Mode::references);
  mismatch(execution.mode == expected);
  mismatch(execution.seed == f.seed);
  mismatch(execution.pictures.size() == pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    mismatch(execution.pictures[i].assetID == pictures[i]->id);
    if (const auto& size = pictures[i]->pixelDimensions) {
      mismatch(execution.pictures[i].width == size->width && execution.pictures[i].height == size->height);
    }
  }
}

}  // namespace

void GenerationRequest::validateCoherence() const {
  const Fields& f = fields_;
  if (f.transparentBackground && engine() != ImageEngineKind::goodHigh) {
    throw GenerationValidationError(GenerationField::imageEngine, std::string(transparencyUnsupportedMessage));
  }
  if (f.inpaintMaskAsset) {
    const bool fits = engine() == ImageEngineKind::goodHigh && f.editMode == EditMode::inpaint &&
                      f.referenceAsset.has_value() && f.referenceAsset->pixelDimensions.has_value() &&
                      f.inpaintMaskAsset->pixelDimensions.has_value() &&
                      *f.referenceAsset->pixelDimensions == *f.inpaintMaskAsset->pixelDimensions &&
                      f.styleReferences.size() + 2 <= 10;
    if (!fits) throw GenerationValidationError(GenerationField::editMode, std::string(maskUnsupportedMessage));
  }
  if (f.outputCanvas && !canvasFits(f, *f.outputCanvas, engine())) {
    throw GenerationRequestCanvasError(GenerationRequestCanvasErrorKind::canvasMismatch);
  }
  if (const auto* route = goodHighRoute()) checkGoodHighAgreement(f, *route);
  if (const auto* route = fluxKlein4BRoute()) checkFastAgreement(f, *route);
}

GenerationRequest GenerationRequest::withGoodHighExecution(const std::optional<GoodHighExecution>& execution) const {
  if (!execution) return *this;
  const GoodHighRoute* current = goodHighRoute();
  if (current == nullptr || !current->recipe.isFull()) {
    throw GoodHighRouteError(GoodHighRouteErrorKind::requestMismatch);
  }
  GoodHighRoute stamped = *current;
  stamped.execution = execution;
  stamped.validate();
  Fields f = fields_;
  f.route = std::move(stamped);
  return GenerationRequest(std::move(f));
}

GenerationRequest GenerationRequest::withFluxKlein4BExecution(const FluxKlein4BExecution& execution) const {
  const FluxKlein4BRoute* current = fluxKlein4BRoute();
  if (current == nullptr) throw FluxKlein4BRouteError(FluxKlein4BRouteErrorKind::requestMismatch);
  FluxKlein4BRoute rebuilt = FluxKlein4BRoute::make(current->pack, current->width, current->height, current->steps,
                                                    current->guidanceScale, current->adapter, execution);
  rebuilt.validate();
  Fields f = fields_;
  f.route = std::move(rebuilt);
  GenerationRequest copy(std::move(f));
  // A trial write runs every writer check (coherence, route, non-finite numbers) before the
  // copy is handed back.
  (void)copy.toJson();
  return copy;
}

Value GenerationRequest::toJson() const {
  validateCoherence();
  const Fields& f = fields_;
  KeyedWriter w;
  w.required("visualBrief", f.visualBrief)
      .optional("sourceBrief", f.sourceBrief)
      .required("exclusions", f.exclusions)
      .required("guidanceEnabled", f.guidanceEnabled)
      .required("steps", f.steps)
      .required("seed", f.seed)
      .optional("outputWidth", f.outputWidth)
      .optional("outputHeight", f.outputHeight)
      .optional("outputCanvas", f.outputCanvas)
      .required("requestedOutput", f.requestedOutput)
      .optional("referenceAsset", f.referenceAsset)
      .optional("referenceStrength", f.referenceStrength)
      .required("transparentBackground", f.transparentBackground)
      .required("upscaling", f.upscaling)
      .required("route", f.route)
      .required("editMode", f.editMode)
      .optional("inpaintMaskAsset", f.inpaintMaskAsset)
      .optional("maskDrawing", f.maskDrawing)
      .required("styleReferences", f.styleReferences)
      .optional("precision", precision())
      .optional("encoder", encoder())
      .optional("turbo", turbo())
      .optional("requestedBackend", requestedBackend())
      .optional("effectiveBackend", effectiveBackend())
      .optional("backendArchiveIdentifier", backendArchiveIdentifier());
  return w.take();
}

GenerationRequest GenerationRequest::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Fields f;
  f.visualBrief = r.required<std::string>("visualBrief");
  f.sourceBrief = r.optional<std::string>("sourceBrief");
  f.exclusions = r.optional<std::string>("exclusions").value_or("");
  f.guidanceEnabled = r.optional<bool>("guidanceEnabled").value_or(false);
  f.steps = r.required<std::int64_t>("steps");
  f.seed = r.required<std::uint64_t>("seed");
  f.outputWidth = r.optional<std::int64_t>("outputWidth");
  f.outputHeight = r.optional<std::int64_t>("outputHeight");
  f.outputCanvas = r.optional<PixelDimensions>("outputCanvas");
  f.requestedOutput = r.optional<OutputSpecification>("requestedOutput")
                          .value_or(OutputSpecification{AspectRatio::square, OutputSize::standard,
                                                        f.outputWidth.value_or(1024), f.outputHeight.value_or(1024)});
  f.referenceAsset = r.optional<ReferenceAssetDescriptor>("referenceAsset");
  f.referenceStrength = r.optional<double>("referenceStrength");
  f.transparentBackground = r.optional<bool>("transparentBackground").value_or(false);
  f.upscaling = r.optional<OutputUpscaling>("upscaling").value_or(OutputUpscaling::none);
  f.editMode = r.optional<EditMode>("editMode").value_or(EditMode::none);
  f.inpaintMaskAsset = r.optional<ReferenceAssetDescriptor>("inpaintMaskAsset");
  f.maskDrawing = r.optional<ImageMaskDrawing>("maskDrawing");
  if (f.maskDrawing) {
    ImageMaskDrawing::validatedDimensions(f.maskDrawing->dimensions.width, f.maskDrawing->dimensions.height,
                                          f.maskDrawing->strokes);
  }
  f.styleReferences = r.optional<std::vector<ReferenceAssetDescriptor>>("styleReferences").value_or(
      std::vector<ReferenceAssetDescriptor>{});
  if (auto route = r.optional<ImageGenerationRoute>("route")) {
    f.route = std::move(*route);
  } else {
    // The older Diri2-only form kept the route's fields at the top level.
    f.route = Diri2Route{r.required<Precision>("precision"),
                         r.required<TextEncoder>("encoder"),
                         r.required<bool>("turbo"),
                         r.required<QuantizationBackend>("requestedBackend"),
                         r.required<QuantizationBackend>("effectiveBackend"),
                         r.optional<std::string>("backendArchiveIdentifier")};
  }
  GenerationRequest request(std::move(f));
  request.validateCoherence();
  return request;
}

}  // namespace LumoraDomain
