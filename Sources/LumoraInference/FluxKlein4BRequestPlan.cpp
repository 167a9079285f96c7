#include "LumoraInference/FluxKlein4BRequestPlan.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {

int64_t mul(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) std::abort();
  return result;
}
int64_t add(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) std::abort();
  return result;
}
int64_t product(const std::vector<int64_t>& shape) {
  int64_t result = 1;
  for (int64_t extent : shape) result = mul(result, extent);
  return result;
}
int64_t tokensOf(int64_t width, int64_t height) { return mul(width / 16, height / 16); }

constexpr int64_t kLatentChannels = 128;
constexpr int64_t kContextWidth = 7680;

void checkedPictures(FluxKlein4BNativeRequestMode mode, const std::vector<FluxKlein4BImageGeometry>& pictures) {
  const auto count = static_cast<int64_t>(pictures.size());
  const bool generate = mode == FluxKlein4BNativeRequestMode::generate;
  if (count > FluxKlein4BRequestPlan::maximumPictures || (generate && count != 0) || (!generate && count == 0)) {
    throw FluxKlein4BWeightError("Native FLUX mode or ordered source/reference count differs");
  }
}

int64_t totalTokens(const FluxKlein4BImageGeometry& output, const std::vector<FluxKlein4BImageGeometry>& pictures) {
  int64_t total = tokensOf(output.width, output.height);
  for (const auto& picture : pictures) total = add(total, tokensOf(picture.width, picture.height));
  return total;
}

std::vector<FluxKlein4BVAEAllocationPlan> encodePlans(const std::vector<FluxKlein4BImageGeometry>& pictures) {
  std::vector<FluxKlein4BVAEAllocationPlan> plans;
  plans.reserve(pictures.size());
  for (const auto& picture : pictures) plans.emplace_back(picture.width, picture.height, true);
  return plans;
}

int64_t workingBytes(const FluxKlein4BVAEAllocationPlan& plan) {
  int64_t total = plan.rawInputBytes;
  total = add(total, plan.tensorPoolBytes);
  total = add(total, plan.stride2ColumnsBytes);
  total = add(total, plan.attentionNumeratorBytes);
  total = add(total, plan.operationParameterBytes);
  return add(total, plan.outputConversionBytes);
}

}  // namespace

std::string_view toString(FluxKlein4BNativeRequestMode mode) {
  switch (mode) {
    case FluxKlein4BNativeRequestMode::generate: return "generate";
    case FluxKlein4BNativeRequestMode::edit: return "edit";
    case FluxKlein4BNativeRequestMode::references: return "references";
  }
  return "generate";
}

std::optional<FluxKlein4BNativeRequestMode> fluxKlein4BNativeRequestModeFromString(std::string_view raw) {
  if (raw == "generate") return FluxKlein4BNativeRequestMode::generate;
  if (raw == "edit") return FluxKlein4BNativeRequestMode::edit;
  if (raw == "references") return FluxKlein4BNativeRequestMode::references;
  return std::nullopt;
}

FluxKlein4BInputAllocationPlan::FluxKlein4BInputAllocationPlan(int64_t width, int64_t height,
                                                               const std::vector<FluxKlein4BImageGeometry>& pictures,
                                                               int64_t imageTokens, int64_t textTokens)
    : outputLatentShape{tokensOf(width, height), kLatentChannels},
      imageInputShape{imageTokens, kLatentChannels},
      positionsShape{add(imageTokens, textTokens), 4},
      contextShape{textTokens, kContextWidth},
      predictionShape{imageTokens, kLatentChannels},
      outputRasterBytes(mul(mul(width, height), 4)) {
  for (const auto& picture : pictures) {
    referenceLatentBytes = add(referenceLatentBytes, mul(tokensOf(picture.width, picture.height), 256));
    referenceRasterBytes = add(referenceRasterBytes, mul(mul(picture.width, picture.height), 4));
  }
}

int64_t FluxKlein4BInputAllocationPlan::outputLatentBytes() const { return mul(product(outputLatentShape), 2); }
int64_t FluxKlein4BInputAllocationPlan::imageInputBytes() const { return mul(product(imageInputShape), 2); }
int64_t FluxKlein4BInputAllocationPlan::positionsBytes() const { return mul(product(positionsShape), 4); }
int64_t FluxKlein4BInputAllocationPlan::contextBytes() const { return mul(product(contextShape), 2); }
int64_t FluxKlein4BInputAllocationPlan::predictionBytes() const { return mul(product(predictionShape), 2); }

int64_t FluxKlein4BInputAllocationPlan::totalBytes() const {
  int64_t total = outputLatentBytes();
  total = add(total, referenceLatentBytes);
  total = add(total, imageInputBytes());
  total = add(total, positionsBytes());
  total = add(total, contextBytes());
  return add(total, mul(predictionAllocationCount, predictionBytes()));
}

int64_t FluxKlein4BInputAllocationPlan::largestBufferBytes() const {
  return std::max({outputLatentBytes(), imageInputBytes(), positionsBytes(), contextBytes(), predictionBytes()});
}

int64_t FluxKlein4BInputAllocationPlan::stagingBytes() const {
  return add(add(referenceRasterBytes, outputRasterBytes), positionsBytes());
}

FluxKlein4BRequestPlan::FluxKlein4BRequestPlan(FluxKlein4BNativeRequestMode mode, int64_t width, int64_t height,
                                               const std::vector<FluxKlein4BImageGeometry>& pictures)
    // The count rule is checked before the output geometry.
    : mode((checkedPictures(mode, pictures), mode)),
      output(width, height),
      pictures(pictures),
      outputImageTokens(tokensOf(width, height)),
      totalImageTokens(totalTokens(output, this->pictures)),
      transformer(totalImageTokens, textTokens),
      input(width, height, this->pictures, totalImageTokens, textTokens),
      outputVAE(width, height, false),
      referenceVAEs(encodePlans(this->pictures)) {}

int64_t FluxKlein4BRequestPlan::largestBufferBytes() const {
  int64_t largest = std::max({transformer.largestBufferBytes(), input.largestBufferBytes(), outputVAE.largestBufferBytes});
  for (const auto& plan : referenceVAEs) largest = std::max(largest, plan.largestBufferBytes);
  return largest;
}

int64_t FluxKlein4BRequestPlan::vaeWorkingBytes() const {
  int64_t largest = workingBytes(outputVAE);
  for (const auto& plan : referenceVAEs) largest = std::max(largest, workingBytes(plan));
  return largest;
}

int64_t FluxKlein4BRequestPlan::plannedBytes() const {
  int64_t total = transformer.tensorBytes();
  total = add(total, transformer.projection.quantizedBytes);
  total = add(total, transformer.projection.scalesBytes);
  total = add(total, transformer.projection.invalidBytes);
  total = add(total, input.totalBytes());
  total = add(total, input.stagingBytes());
  return add(total, vaeWorkingBytes());
}

void FluxKlein4BRequestPlan::requireDeviceLimit(int64_t maximumBufferLength) const {
  const int64_t largest = largestBufferBytes();
  if (maximumBufferLength > 0 && maximumBufferLength >= largest) return;
  std::string reason = "Planned FLUX buffer needs ";
  reason += std::to_string(largest);
  reason += " bytes, device limit=";
  reason += std::to_string(maximumBufferLength);
  throw FluxKlein4BWeightError(reason);
}

}  // namespace LumoraInference
