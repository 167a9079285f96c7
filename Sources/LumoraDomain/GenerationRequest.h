#pragma once
// The complete, checked order for one picture. Made from the draft, handed to a lane, returned
// with execution details and kept in every render record. Never edited in place: operations
// that add something build a new request. A request checks its own coherence before every
// write and after every read, so a request that contradicts itself is neither stored nor loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraDomain/EditMode.h"
#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ImageGenerationRoute.h"
#include "LumoraDomain/ImageMaskDrawing.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

class GenerationRequest {
 public:
  // Every field but the six Diri2 mirrors, which are derived from `route`.
  struct Fields {
    std::string visualBrief;
    std::optional<std::string> sourceBrief;
    std::string exclusions;
    bool guidanceEnabled = false;
    std::int64_t steps = 0;
    std::uint64_t seed = 0;
    std::optional<std::int64_t> outputWidth;
    std::optional<std::int64_t> outputHeight;
    std::optional<PixelDimensions> outputCanvas;
    OutputSpecification requestedOutput;
    std::optional<ReferenceAssetDescriptor> referenceAsset;
    std::optional<double> referenceStrength;
    bool transparentBackground = false;
    OutputUpscaling upscaling = OutputUpscaling::none;
    ImageGenerationRoute route = Diri2Route::standard;
    EditMode editMode = EditMode::none;
    std::optional<ReferenceAssetDescriptor> inpaintMaskAsset;
    std::optional<ImageMaskDrawing> maskDrawing;
    std::vector<ReferenceAssetDescriptor> styleReferences;

    bool operator==(const Fields&) const = default;
  };

  explicit GenerationRequest(Fields fields) : fields_(std::move(fields)) {}

  // A plain Diri2 request: no canvas, no transparency, no edit mode, mask or style references.
  static GenerationRequest diri2(std::string visualBrief, std::optional<std::string> sourceBrief, std::string exclusions,
                                 bool guidanceEnabled, std::int64_t steps, std::uint64_t seed,
                                 std::optional<std::int64_t> outputWidth, std::optional<std::int64_t> outputHeight,
                                 OutputSpecification requestedOutput, std::optional<ReferenceAssetDescriptor> referenceAsset,
                                 std::optional<double> referenceStrength, OutputUpscaling upscaling, Diri2Route route);

  const Fields& fields() const { return fields_; }
  const std::string& visualBrief() const { return fields_.visualBrief; }
  const std::optional<std::string>& sourceBrief() const { return fields_.sourceBrief; }
  const std::string& exclusions() const { return fields_.exclusions; }
  bool guidanceEnabled() const { return fields_.guidanceEnabled; }
  std::int64_t steps() const { return fields_.steps; }
  std::uint64_t seed() const { return fields_.seed; }
  const std::optional<std::int64_t>& outputWidth() const { return fields_.outputWidth; }
  const std::optional<std::int64_t>& outputHeight() const { return fields_.outputHeight; }
  const std::optional<PixelDimensions>& outputCanvas() const { return fields_.outputCanvas; }
  const OutputSpecification& requestedOutput() const { return fields_.requestedOutput; }
  const std::optional<ReferenceAssetDescriptor>& referenceAsset() const { return fields_.referenceAsset; }
  const std::optional<double>& referenceStrength() const { return fields_.referenceStrength; }
  bool transparentBackground() const { return fields_.transparentBackground; }
  OutputUpscaling upscaling() const { return fields_.upscaling; }
  const ImageGenerationRoute& route() const { return fields_.route; }
  EditMode editMode() const { return fields_.editMode; }
  const std::optional<ReferenceAssetDescriptor>& inpaintMaskAsset() const { return fields_.inpaintMaskAsset; }
  const std::optional<ImageMaskDrawing>& maskDrawing() const { return fields_.maskDrawing; }
  const std::vector<ReferenceAssetDescriptor>& styleReferences() const { return fields_.styleReferences; }

  // Copies of the Diri2 route's fields; absent for every other engine.
  std::optional<Precision> precision() const;
  std::optional<TextEncoder> encoder() const;
  std::optional<bool> turbo() const;
  std::optional<QuantizationBackend> requestedBackend() const;
  std::optional<QuantizationBackend> effectiveBackend() const;
  std::optional<std::string> backendArchiveIdentifier() const;

  ImageEngineKind engine() const { return fields_.route.engine(); }
  const Diri2Route* diri2Route() const { return fields_.route.diri2(); }
  const CastoraVudeRoute* castoraVudeRoute() const { return fields_.route.castoraVude(); }
  const GoodHighRoute* goodHighRoute() const { return fields_.route.goodHigh(); }
  const FluxKlein4BRoute* fluxKlein4BRoute() const { return fields_.route.fluxKlein4B(); }

  // The asked size times the upscaling factor; no value when a side is absent or the product overflows.
  std::optional<PixelDimensions> upscaledDimensions() const;
  // A whole-picture edit of a source picture on the Standard or Classic engine.
  bool isPictureToPictureEdit() const;
  // The prompt text the Good/High lane sends to its engine.
  std::string engineInstruction() const;

  // Throws the first incoherence: `GenerationValidationError`, `GenerationRequestCanvasError`,
  // `GoodHighRouteError`, `FluxKlein4BRouteError`, the pin's `FluxCheckpointError`, or the
  // error of `OutputSpecification::pixelDimensions()`.
  void validateCoherence() const;

  // A new request whose Good/High route carries `execution`; the request itself when none.
  GenerationRequest withGoodHighExecution(const std::optional<GoodHighExecution>& execution) const;
  // A new request whose Fast route, rebuilt with the pinned recipe, carries `execution`.
  GenerationRequest withFluxKlein4BExecution(const FluxKlein4BExecution& execution) const;

  static GenerationRequest fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GenerationRequest&) const = default;

  static constexpr std::string_view transparencyUnsupportedMessage = "This model does not support transparent output.";
  static constexpr std::string_view maskUnsupportedMessage =
      "The mask requires a supported model and matching source picture.";
  static constexpr std::string_view inpaintInstruction =
      "Image 1 is the original picture. Image 2 is its mask: white marks the area to edit, black marks the area to "
      "preserve. Apply the following instruction to the white region of image 1, preserving the rest of image 1. Any "
      "subsequent images are additional references.";
  static constexpr std::string_view transparentPrefix = "This is an RGBA image with transparency. ";
  static constexpr std::string_view transparentSuffix = " The image has alpha channel and the background is transparent.";

 private:
  Fields fields_;
};

}  // namespace LumoraDomain
