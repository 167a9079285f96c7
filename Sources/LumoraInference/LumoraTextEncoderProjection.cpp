#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

using LumoraMetal::LumoraMetalWeight;
using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4ResourceBinding;
using LumoraWeights::LumoraWeightStorageEncoding;

namespace {

std::int64_t ceilDivide(std::int64_t value, std::int64_t divisor) { return (value + divisor - 1) / divisor; }

// The quantised kernels read `columns` rows of codes, each inner rounded up to 32 columns long,
// with half scales per group of 32: a weight laid out otherwise would make them read past its
// payload or mix rows, so it is refused like any other incompatible weight.
void requireReadableQuantised(const LumoraMetalWeight& weight, std::int64_t columns, std::int64_t inner) {
  const auto& entry = weight.entry;
  const bool readable = entry.quantization && entry.quantization->groupSize == 32 &&
                        entry.quantization->scaleDType == SafeTensorsKit::SafeTensorDType::f16 &&
                        !entry.originalDimensions.empty() &&
                        static_cast<std::int64_t>(entry.quantization->paddedColumns) >= 0 &&
                        entry.originalDimensions[0] >= columns &&
                        static_cast<std::int64_t>(entry.quantization->paddedColumns) == ceilDivide(inner, 32) * 32;
  if (!readable) throw LumoraTextEncoderError::incompatibleWeight(entry.name);
}

}  // namespace

std::vector<Metal4DispatchOperation> LumoraTextEncoder::projectionOperations(const std::shared_ptr<mtl::Buffer>& input,
                                                                             const LumoraMetalWeight& weight,
                                                                             const std::shared_ptr<mtl::Buffer>& output,
                                                                             std::int64_t rows, std::int64_t columns,
                                                                             std::int64_t inner, bool barrier) {
  switch (weight.entry.storageEncoding) {
    case LumoraWeightStorageEncoding::unisvq2:
      // The lattice-quantised projections are not served by this build of the encoder.
      throw LumoraTextEncoderError::unisvq2RuntimeUnavailable(weight.entry.name);
    case LumoraWeightStorageEncoding::nativeInt4UE8M0: {
      auto weightTensor = weights_->nativeInt4Tensor(weight.entry.name);
      const auto& entry = weight.entry;
      if (entry.originalDimensions.empty() || entry.originalDimensions[0] < columns || !entry.quantization ||
          static_cast<std::int64_t>(entry.quantization->paddedColumns) < inner) {
        throw LumoraTextEncoderError::incompatibleWeight(entry.name);
      }
      auto inputView = nativeTensorView(input, {inner, rows}, {1, inner});
      auto outputView = nativeTensorView(output, {columns, rows}, {1, columns});
      const bool small = rows <= 8;
      const std::int64_t threads = small ? 32 : 128;
      const std::int64_t tileRows = small ? 8 : 32;
      auto pipelineState = pipeline(small ? "lumora_native_int4_g32_mpp_8x32" : "lumora_native_int4_g32_mpp_32x32",
                                    threads, 1);
      std::vector<Metal4DispatchOperation> operations;
      operations.emplace_back(pipelineState,
                              std::vector<Metal4ResourceBinding>{Metal4ResourceBinding::tensor(inputView),
                                                                 Metal4ResourceBinding::tensor(weightTensor),
                                                                 Metal4ResourceBinding::tensor(outputView)},
                              mtl::Size{ceilDivide(columns, 32), ceilDivide(rows, tileRows), 1},
                              mtl::Size{threads, 1, 1}, 0, barrier, false);
      return operations;
    }
    default: {
      std::vector<Metal4DispatchOperation> operations;
      operations.push_back(linearOperation(input, 0, weight, output, rows, columns, inner, barrier));
      return operations;
    }
  }
}

Metal4DispatchOperation LumoraTextEncoder::linearOperation(const std::shared_ptr<mtl::Buffer>& input,
                                                           std::int64_t inputOffset, const LumoraMetalWeight& weight,
                                                           const std::shared_ptr<mtl::Buffer>& output, std::int64_t rows,
                                                           std::int64_t columns, std::int64_t inner,
                                                           bool barrierBefore) {
  const auto& entry = weight.entry;
  const auto encoding = entry.storageEncoding;
  if (encoding != LumoraWeightStorageEncoding::raw && encoding != LumoraWeightStorageEncoding::groupwiseInt8 &&
      encoding != LumoraWeightStorageEncoding::groupwiseInt4) {
    throw LumoraTextEncoderError::incompatibleWeight(entry.name);
  }
  if (encoding == LumoraWeightStorageEncoding::raw) {
    // A dense weight is columns rows of inner BF16 values.
    if (entry.sourceDType != SafeTensorsKit::SafeTensorDType::bf16 ||
        entry.payloadLength < static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(inner) * 2) {
      throw LumoraTextEncoderError::incompatibleWeight(entry.name);
    }
  } else {
    requireReadableQuantised(weight, columns, inner);
  }

  if (encoding == LumoraWeightStorageEncoding::raw) {
    if (auto product = denseProduct()) {
      // The layer's product computes exactly what the dense kernels compute (BF16 in and out,
      // sums in f32); it reads its dimensions from the shape, so no parameters record is made.
      const mtl::MatrixShape shape{static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(columns),
                                   static_cast<std::uint64_t>(inner)};
      mtl::MatrixOperands operands;
      operands.left = mtl::BufferBinding{input, static_cast<std::uint64_t>(inputOffset)};
      operands.right = mtl::BufferBinding{weight.buffer, 0};
      operands.result = mtl::BufferBinding{output, 0};
      return Metal4DispatchOperation::primitive(product->invocation(shape, operands), barrierBefore);
    }
  }

  const bool wide = usesWideTiles(rows, columns);
  const LumoraLinearParameters record{recordField(rows, "linear rows fit in 32 bits"),
                                      recordField(columns, "linear columns fit in 32 bits"),
                                      recordField(inner, "linear inner width fits in 32 bits"), wide ? 1u : 0u};
  const std::string label =
      "text.linear." + std::to_string(rows) + "x" + std::to_string(columns) + "x" + std::to_string(inner);
  auto parameters = parametersBuffer(label, record, rows == 1);

  const std::int64_t columnTiles = ceilDivide(columns, 32);
  const std::int64_t rowTiles = ceilDivide(rows, 256);
  const std::int64_t tiles = wide ? 64 * ceilDivide(rowTiles, 8) * ceilDivide(columnTiles, 8) : columnTiles * rowTiles;
  auto at = [](const std::shared_ptr<mtl::Buffer>& buffer, std::int64_t offset) {
    return Metal4ResourceBinding::buffer(buffer, offset);
  };

  if (encoding == LumoraWeightStorageEncoding::raw) {
    const std::string mode = flags().decodeGemvMode;
    std::vector<Metal4ResourceBinding> bindings{at(input, inputOffset), at(weight.buffer, 0), at(output, 0),
                                                at(parameters, 0)};
    if (rows == 1 && inner % 128 == 0 && mode != "0") {
      const char* function = mode == "scalar" ? "lumora_bf16_decode_gemv_probe"
                             : mode == "quad" ? "lumora_bf16_decode_gemv_quad"
                                              : "lumora_bf16_decode_gemv_16";
      return Metal4DispatchOperation(pipeline(function, 128, 1), std::move(bindings), {ceilDivide(columns, 16), 1, 1},
                                     {128, 1, 1}, 0, barrierBefore, true);
    }
    return Metal4DispatchOperation(pipeline("lumora_bf16_linear", 256, 1), std::move(bindings),
                                   {columnTiles, rowTiles, 1}, {256, 1, 1}, 0, barrierBefore, false);
  }

  const bool int8 = encoding == LumoraWeightStorageEncoding::groupwiseInt8;
  const std::int64_t codes = entry.originalDimensions[0] * static_cast<std::int64_t>(entry.quantization->paddedColumns);
  std::vector<Metal4ResourceBinding> bindings{at(input, inputOffset), at(weight.buffer, 0),
                                              at(weight.buffer, int8 ? codes : codes / 2), at(output, 0),
                                              at(parameters, 0)};
  if (rows == 1) {
    return Metal4DispatchOperation(pipeline(int8 ? "lumora_int8_g32_gemv_v2" : "lumora_int4_g32_gemv", 32, 4),
                                   std::move(bindings), {ceilDivide(columns, 4), 1, 1}, {32, 4, 1}, 0, barrierBefore,
                                   true);
  }
  return Metal4DispatchOperation(pipeline(int8 ? "lumora_int8_g32_linear" : "lumora_int4_g32_linear", 256, 1),
                                 std::move(bindings), {tiles, 1, 1}, {256, 1, 1}, 0, barrierBefore, false);
}

void LumoraTextEncoder::setDenseProjectionImplementation(mtl::PrimitiveImplementation implementation) {
  std::lock_guard lock(denseProductLock_);
  if (implementation != denseImplementation_) denseProduct_.reset();
  denseImplementation_ = implementation;
}

std::shared_ptr<mtl::MatrixMultiplication> LumoraTextEncoder::denseProduct() {
  std::lock_guard lock(denseProductLock_);
  const auto& device = runtime_->device();
  const bool native = denseImplementation_ == mtl::PrimitiveImplementation::native ||
                      (denseImplementation_ == mtl::PrimitiveImplementation::automatic &&
                       device->supportsNativeKernels());
  if (!native) return nullptr;
  if (!denseProduct_) {
    mtl::MatrixMultiplicationDescriptor descriptor;
    descriptor.leftType = mtl::MatrixElementType::bfloat16;
    descriptor.weightType = mtl::MatrixElementType::bfloat16;
    descriptor.resultType = mtl::MatrixElementType::bfloat16;
    // Projection weights never change once mapped: the product packs each one once.
    descriptor.constantWeights = true;
    descriptor.implementation = mtl::PrimitiveImplementation::native;
    denseProduct_ = mtl::MatrixMultiplication::make(device, descriptor);
  }
  return denseProduct_;
}

void LumoraTextEncoder::setAttentionImplementation(mtl::PrimitiveImplementation implementation) {
  std::lock_guard lock(denseProductLock_);
  if (implementation != attentionImplementation_) {
    maskedAttention_.reset();
    unmaskedAttention_.reset();
  }
  attentionImplementation_ = implementation;
}

std::shared_ptr<mtl::Attention> LumoraTextEncoder::attentionPrimitive(bool keyMask) {
  std::lock_guard lock(denseProductLock_);
  const auto& device = runtime_->device();
  const bool native = attentionImplementation_ == mtl::PrimitiveImplementation::native ||
                      (attentionImplementation_ == mtl::PrimitiveImplementation::automatic &&
                       device->isCPU() && device->supportsNativeKernels());
  if (!native) return nullptr;
  auto& attention = keyMask ? maskedAttention_ : unmaskedAttention_;
  if (!attention) {
    mtl::AttentionDescriptor descriptor;
    descriptor.hasKeyMask = keyMask;
    descriptor.implementation = mtl::PrimitiveImplementation::native;
    attention = mtl::Attention::make(device, descriptor);
  }
  return attention;
}

}  // namespace LumoraInference
