#include "LumoraInference/FluxKlein4BTransformerAllocationPlan.h"

#include <algorithm>
#include <cstdlib>

#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {

// Byte counts of admitted plans fit easily; an overflow is a programming fault.
int64_t checkedMultiply(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) std::abort();
  return result;
}
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) std::abort();
  return result;
}

int64_t validatedTokens(int64_t imageTokens, int64_t textTokens, int64_t limit) {
  const bool valid = imageTokens >= 1 && imageTokens <= limit && textTokens >= 1 && textTokens <= limit &&
                     imageTokens + textTokens <= limit;
  if (!valid) {
    std::string reason = "Invalid native FLUX transformer token dimensions: images=";
    reason += std::to_string(imageTokens);
    reason += ", text=";
    reason += std::to_string(textTokens);
    reason += ", maximumTotal=";
    reason += std::to_string(limit);
    throw FluxKlein4BWeightError(reason);
  }
  return imageTokens + textTokens;
}

}  // namespace

int64_t FluxKlein4BTransformerAllocationPlan::Tensor::byteCount() const {
  return checkedMultiply(checkedMultiply(rows, columns), LumoraMetal::byteWidth(element));
}

FluxKlein4BTransformerAllocationPlan::FluxKlein4BTransformerAllocationPlan(int64_t imageTokens, int64_t textTokens,
                                                                           const FluxKlein4BArchitecture& a)
    : imageTokens(imageTokens),
      textTokens(textTokens),
      projection(validatedTokens(imageTokens, textTokens, a.maximumTotalTokens), a.workspaceColumns) {
  const int64_t i = imageTokens, t = textTokens, j = imageTokens + textTokens, h = a.hiddenSize;
  tensors = {
      {"timestep", 1, a.timestepWidth},
      {"time-hidden", 1, h},
      {"time-vector", 1, h},
      {"activated-vector", 1, h},
      {"image-modulation", 1, a.doubleModulationWidth()},
      {"text-modulation", 1, a.doubleModulationWidth()},
      {"single-modulation", 1, a.singleModulationWidth()},
      {"final-modulation", 1, a.finalModulationWidth()},
      {"image", i, h},
      {"text", t, h},
      {"initial-text", t, h},
      {"image-normalized", i, h},
      {"text-normalized", t, h},
      {"image-qkv", i, a.qkvWidth()},
      {"text-qkv", t, a.qkvWidth()},
      {"image-attention", i, h},
      {"text-attention", t, h},
      {"image-wide", i, a.mlpInputWidth()},
      {"text-wide", t, a.mlpInputWidth()},
      {"image-mlp", i, a.mlpWidth},
      {"text-mlp", t, a.mlpWidth},
      {"image-update", i, h},
      {"text-update", t, h},
      {"joint", j, h},
      {"joint-normalized", j, h},
      {"joint-wide", j, a.singleLinear1Width()},
      {"joint-linear2-input", j, a.singleLinear2Columns()},
      {"joint-update", j, h},
      {"query", j, h},
      {"key", j, h},
      {"value", j, h},
      {"attention", j, h},
  };
}

int64_t FluxKlein4BTransformerAllocationPlan::tensorBytes() const {
  int64_t total = 0;
  for (const auto& tensor : tensors) total = checkedAdd(total, tensor.byteCount());
  return total;
}

int64_t FluxKlein4BTransformerAllocationPlan::totalBytes() const {
  return checkedAdd(checkedAdd(checkedAdd(tensorBytes(), projection.quantizedBytes), projection.scalesBytes),
                    projection.invalidBytes);
}

int64_t FluxKlein4BTransformerAllocationPlan::largestBufferBytes() const {
  int64_t largest = std::max({projection.quantizedBytes, projection.scalesBytes, projection.invalidBytes});
  for (const auto& tensor : tensors) largest = std::max(largest, tensor.byteCount());
  return largest;
}

const FluxKlein4BTransformerAllocationPlan::Tensor& FluxKlein4BTransformerAllocationPlan::tensor(
    const std::string& name) const {
  for (const auto& tensor : tensors) {
    if (tensor.name == name) return tensor;
  }
  std::string reason = "Native FLUX workspace tensor is not planned: ";
  reason += name;
  throw FluxKlein4BWeightError(reason);
}

}  // namespace LumoraInference
