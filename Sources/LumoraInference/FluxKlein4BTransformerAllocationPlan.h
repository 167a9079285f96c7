#pragma once
// Every intermediate tensor of one transformer step, for fixed image and text token counts:
// names, shapes and element kinds, and the projection workspace the quantised projections
// share. A pure value; the workspace allocates exactly this, and the request plan counts it.
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/LumoraTensorBuffer.h"

namespace LumoraInference {

struct FluxKlein4BTransformerAllocationPlan {
  struct Tensor {
    std::string name;
    int64_t rows = 0;
    int64_t columns = 0;
    LumoraMetal::LumoraTensorElement element = LumoraMetal::LumoraTensorElement::bfloat16;

    int64_t byteCount() const;
    std::vector<int64_t> shape() const { return {rows, columns}; }
    bool operator==(const Tensor&) const = default;
  };

  static constexpr int64_t maximumTotalTokens = 77672;

  // Both counts in 1...limit and their sum within it (the profile's token budget), else
  // FluxKlein4BWeightError "Invalid native FLUX transformer token dimensions: images=<I>,
  // text=<T>, maximumTotal=<limit>"; the projection plan's error passes through.
  FluxKlein4BTransformerAllocationPlan(int64_t imageTokens, int64_t textTokens,
                                       const FluxKlein4BArchitecture& architecture = FluxKlein4BArchitecture::klein4B());

  int64_t imageTokens;
  int64_t textTokens;
  std::vector<Tensor> tensors;
  LumoraMetal::FluxKlein4BProjectionWorkspace::AllocationPlan projection;

  int64_t tensorBytes() const;
  int64_t totalBytes() const;
  int64_t largestBufferBytes() const;
  // The first planned tensor of that name; throws FluxKlein4BWeightError
  // "Native FLUX workspace tensor is not planned: <name>".
  const Tensor& tensor(const std::string& name) const;

  bool operator==(const FluxKlein4BTransformerAllocationPlan&) const = default;
};

}  // namespace LumoraInference
