#pragma once
// Everything the picture VAE needs before it touches the GPU, from a picture size and a
// direction: the network's steps in execution order, the reusable buffers ("slots") that hold
// every tensor, and the byte sizes of each kind of working memory. It also proves, before any
// allocation, that every tensor and every stride-2 column block can be indexed with 32 bits.
// An immutable value: the same size and direction always give the same plan.
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BImageGeometry.h"

namespace LumoraInference {

struct FluxKlein4BVAEAllocationPlan {
  struct Step {
    int64_t kind = 0;        // 1 convolution, 2 group norm, 3 SiLU, 4 addition, 5 attention, 6 stride-2 convolution
    int64_t inputSlot = 0;   // queries for attention
    int64_t outputSlot = 0;
    int64_t extraSlot = 0;   // residual (4) or keys (5), else 0
    int64_t valueSlot = 0;   // values (5), else 0
    int64_t width = 0;       // of the output tensor
    int64_t height = 0;
    int64_t inputs = 0;
    int64_t outputs = 0;
    int64_t kernel = 0;      // 1 or 3 for convolutions, else 0
    int64_t factor = 0;      // 2 for an upsampling convolution; for attention the value tensor's number
    std::string weight;      // weight-name prefix, empty for SiLU, addition and attention
    int64_t columnsBytes = 0;
    int64_t numeratorBytes = 0;
    bool operator==(const Step&) const = default;
  };

  // Throws FluxKlein4BWeightError with the graph builder's sentence or one of the plan's own.
  // The size is expected to have passed FluxKlein4BImageGeometry.
  FluxKlein4BVAEAllocationPlan(int64_t width, int64_t height, bool encode);

  // 32 for kinds 1, 2, 5 and 6, 4 for kinds 3 and 4; throws "Unknown actual FLUX VAE operation=<kind>".
  static int64_t parameterBytes(int64_t kind);

  // Whether `slot` is read by a step after `step` before any step overwrites it (or, when
  // neither happens, whether it is the output slot).
  bool isSlotRead(int64_t slot, int64_t step) const;

  FluxKlein4BImageGeometry geometry;
  bool encode;
  int64_t rawInputBytes = 0;
  int64_t tensorPoolBytes = 0;
  int64_t stride2ColumnsBytes = 0;
  int64_t attentionNumeratorBytes = 0;
  int64_t operationParameterBytes = 0;
  int64_t outputConversionBytes = 0;
  int64_t returnedBytes = 0;
  int64_t largestBufferBytes = 0;
  std::vector<int64_t> slotBytes;
  std::vector<Step> steps;
  int64_t outputSlot = 0;

  bool operator==(const FluxKlein4BVAEAllocationPlan&) const = default;
};

}  // namespace LumoraInference
