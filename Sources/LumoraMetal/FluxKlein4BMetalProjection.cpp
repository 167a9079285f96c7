#include "LumoraMetal/FluxKlein4BMetalProjection.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "LumoraMetal/FluxKleinProjectionError.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

std::shared_ptr<mtl::ComputePipelineState> projectionPipeline(Metal4KernelLibrary& library, const char* function,
                                                              int64_t width) {
  auto pipeline = library.pipeline(function, width, 1, 1);
  if (fluxThreadExecutionWidth(*pipeline) != kFluxSimdWidth) {
    throw FluxKleinProjectionError(FluxKleinProjectionError::kProjectionSimdWidth);
  }
  return pipeline;
}

int64_t ceilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

FluxKlein4BMetalProjection::FluxKlein4BMetalProjection(std::shared_ptr<Metal4KernelLibrary> library,
                                                       std::shared_ptr<mtl::Buffer> weights,
                                                       std::shared_ptr<mtl::Buffer> weightScales, int64_t rows,
                                                       int64_t columns)
    : rows_(rows), columns_(columns), isConvRot_(weightScales != nullptr) {
  if (!library || !weights || rows < 1 || rows > kMaximumRows || columns < 1 || columns > kMaximumColumns ||
      weights->device() != library->device()) {
    throw FluxKleinProjectionError(FluxKleinProjectionError::kStorageOrDevice);
  }
  const uint64_t expected = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * (isConvRot_ ? 1u : 2u);
  if (weights->length() != expected) throw FluxKleinProjectionError(FluxKleinProjectionError::kWeightByteCount);
  if (isConvRot_) {
    if (columns % FluxKlein4BProjectionWorkspace::kRotationGroup != 0 ||
        weightScales->length() != static_cast<uint64_t>(rows) * 4u || weightScales->device() != library->device()) {
      throw FluxKleinProjectionError(FluxKleinProjectionError::kRowScaleStorage);
    }
    const auto* bytes = static_cast<const unsigned char*>(weightScales->contents());
    if (!bytes) throw FluxKleinProjectionError(FluxKleinProjectionError::kRowScaleStorage);
    for (int64_t row = 0; row < rows; ++row) {
      float scale;
      std::memcpy(&scale, bytes + row * 4, sizeof scale);
      // Subnormal positive scales pass: they are finite and above zero.
      if (!std::isfinite(scale) || !(scale > 0.0f)) throw FluxKleinProjectionError::weightScale(row);
    }
  }
  library_ = std::move(library);
  weights_ = std::move(weights);
  weightScales_ = std::move(weightScales);
  if (isConvRot_) {
    rotateQuantize_ = projectionPipeline(*library_, "flux_klein_rotate_quantize_rows", kRotateQuantizeWidth);
    project_ = projectionPipeline(*library_, "flux_klein_w8a8_projection", kThreadgroupWidth);
    projectWide_ = projectionPipeline(*library_, "flux_klein_w8a8_projection_64x128_4_g16", kThreadgroupWidth);
  } else {
    project_ = projectionPipeline(*library_, "flux_klein_bf16_projection", kThreadgroupWidth);
    projectWide_ = projectionPipeline(*library_, "flux_klein_bf16_projection_64x128_4_g16", kThreadgroupWidth);
  }
}

std::vector<Metal4DispatchOperation> FluxKlein4BMetalProjection::encode(
    const LumoraTensorBuffer& input, const LumoraTensorBuffer& output,
    const FluxKlein4BProjectionWorkspace& workspace) const {
  const auto& device = library_->device();
  const auto& inShape = input.shape();
  const auto& outShape = output.shape();
  bool valid = inShape.size() == 2 && outShape.size() == 2 && input.element() == LumoraTensorElement::bfloat16 &&
               output.element() == LumoraTensorElement::bfloat16;
  const int64_t tokens = valid ? inShape[0] : 0;
  valid = valid && inShape[1] == columns_ && outShape[1] == rows_ && outShape[0] == tokens &&
          tokens <= workspace.maximumTokens() && (!isConvRot_ || columns_ <= workspace.maximumColumns()) &&
          tokens <= kInt32Max / rows_ && tokens <= kInt32Max / columns_ && input.buffer()->device() == device &&
          output.buffer()->device() == device && workspace.device() == device &&
          input.buffer().get() != output.buffer().get();
  if (!valid) throw FluxKleinProjectionError(FluxKleinProjectionError::kProjectionContract);
  if (workspace.numericsFlagRaised()) throw FluxKleinProjectionError(FluxKleinProjectionError::kInvalidNumerics);

  const uint32_t record[3] = {static_cast<uint32_t>(rows_), static_cast<uint32_t>(columns_),
                              static_cast<uint32_t>(tokens)};
  std::shared_ptr<mtl::Buffer> parameters;
  try {
    parameters = device->makeBuffer(record, sizeof record, mtl::ResourceOptions{});
  } catch (const mtl::Error&) {
    parameters = nullptr;
  }
  if (!parameters) throw FluxKleinProjectionError(FluxKleinProjectionError::kProjectionParameters);

  const bool wide = columns_ >= 1024 && rows_ >= 1024 && tokens >= 2;
  const auto& pipeline = wide ? projectWide_ : project_;
  const mtl::Size grid = wide ? mtl::Size{ceilDiv(rows_, 128) * ceilDiv(tokens, 64), 1, 1}
                              : mtl::Size{ceilDiv(rows_, 32), ceilDiv(tokens, 64), 1};
  const mtl::Size threads{kThreadgroupWidth, 1, 1};
  auto at = [](const std::shared_ptr<mtl::Buffer>& buffer) { return Metal4ResourceBinding::buffer(buffer, 0); };

  std::vector<Metal4DispatchOperation> operations;
  if (isConvRot_) {
    if (!rotateQuantize_ || !weightScales_) throw FluxKleinProjectionError(FluxKleinProjectionError::kConvRotPipelines);
    operations.emplace_back(rotateQuantize_,
                            std::vector<Metal4ResourceBinding>{at(input.buffer()), at(workspace.quantized()),
                                                               at(workspace.scales()), at(parameters),
                                                               at(workspace.invalid())},
                            mtl::Size{tokens, 1, 1}, mtl::Size{kRotateQuantizeWidth, 1, 1}, 0, true, false);
    operations.emplace_back(pipeline,
                            std::vector<Metal4ResourceBinding>{at(weights_), at(weightScales_),
                                                               at(workspace.quantized()), at(workspace.scales()),
                                                               at(output.buffer()), at(parameters),
                                                               at(workspace.invalid())},
                            grid, threads, 0, true, false);
  } else {
    operations.emplace_back(pipeline,
                            std::vector<Metal4ResourceBinding>{at(weights_), at(input.buffer()), at(output.buffer()),
                                                               at(parameters), at(workspace.invalid())},
                            grid, threads, 0, true, false);
  }
  return operations;
}

}  // namespace LumoraMetal
