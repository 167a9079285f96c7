#pragma once
// The exact buffer plan of one Fast request, from numbers alone (no device, weights or pixels):
// the output and picture geometries, the image-token counts, the transformer's and the VAE
// passes' plans and the input buffers the pipeline owns. Admission, the Fast lane's readiness
// report and the pipeline's device check all use this one arithmetic.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "LumoraInference/FluxKlein4BImageGeometry.h"
#include "LumoraInference/FluxKlein4BTransformerAllocationPlan.h"
#include "LumoraInference/FluxKlein4BVAEAllocationPlan.h"

namespace LumoraInference {

// How a request uses its pictures; `edit` and `references` differ only in the picture-count rule.
enum class FluxKlein4BNativeRequestMode { generate, edit, references };
std::string_view toString(FluxKlein4BNativeRequestMode mode);
std::optional<FluxKlein4BNativeRequestMode> fluxKlein4BNativeRequestModeFromString(std::string_view raw);

struct FluxKlein4BInputAllocationPlan {
  // Input buffers for an output W x H, its pictures, `imageTokens` in all and `textTokens`.
  FluxKlein4BInputAllocationPlan(int64_t width, int64_t height, const std::vector<FluxKlein4BImageGeometry>& pictures,
                                 int64_t imageTokens, int64_t textTokens);

  std::vector<int64_t> outputLatentShape;
  std::vector<int64_t> imageInputShape;
  std::vector<int64_t> positionsShape;
  std::vector<int64_t> contextShape;
  std::vector<int64_t> predictionShape;
  int64_t referenceLatentBytes = 0;
  int64_t predictionAllocationCount = 4;
  int64_t referenceRasterBytes = 0;
  int64_t outputRasterBytes = 0;

  int64_t outputLatentBytes() const;
  int64_t imageInputBytes() const;
  int64_t positionsBytes() const;
  int64_t contextBytes() const;
  int64_t predictionBytes() const;
  int64_t totalBytes() const;
  // The largest single input buffer (reference latents and the prediction count do not enter).
  int64_t largestBufferBytes() const;
  // Host-visible rasters and positions.
  int64_t stagingBytes() const;

  bool operator==(const FluxKlein4BInputAllocationPlan&) const = default;
};

struct FluxKlein4BRequestPlan {
  static constexpr int64_t textTokens = 512;
  static constexpr int64_t maximumPictures = 10;
  static constexpr int64_t maximumImageTokens = 77160;

  // Throws FluxKlein4BWeightError: "Native FLUX mode or ordered source/reference count differs",
  // the geometry sentence for the output, or the transformer or VAE planner's error unchanged.
  FluxKlein4BRequestPlan(FluxKlein4BNativeRequestMode mode, int64_t width, int64_t height,
                         const std::vector<FluxKlein4BImageGeometry>& pictures);

  FluxKlein4BNativeRequestMode mode;
  FluxKlein4BImageGeometry output;
  std::vector<FluxKlein4BImageGeometry> pictures;
  int64_t outputImageTokens = 0;
  int64_t totalImageTokens = 0;
  FluxKlein4BTransformerAllocationPlan transformer;
  FluxKlein4BInputAllocationPlan input;
  FluxKlein4BVAEAllocationPlan outputVAE;
  std::vector<FluxKlein4BVAEAllocationPlan> referenceVAEs;

  int64_t largestBufferBytes() const;
  int64_t vaeWorkingBytes() const;
  int64_t plannedBytes() const;
  // Passes when 0 < limit and limit >= largestBufferBytes(); else FluxKlein4BWeightError
  // "Planned FLUX buffer needs <bytes> bytes, device limit=<limit>".
  void requireDeviceLimit(int64_t maximumBufferLength) const;

  bool operator==(const FluxKlein4BRequestPlan&) const = default;
};

}  // namespace LumoraInference
