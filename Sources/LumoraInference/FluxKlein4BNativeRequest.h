#pragma once
// One admitted Fast request: the prompt exactly as given, the mode, the output size, the seed,
// the ordered pictures and the request's buffer plan. The engine trusts its invariants.
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BImageInput.h"
#include "LumoraInference/FluxKlein4BRequestPlan.h"

namespace LumoraInference {

struct FluxKlein4BNativeRequest {
  using Mode = FluxKlein4BNativeRequestMode;

  // Admission, stopping at the first failure: a prompt empty after trimming, a picture outside
  // the size rule, then the plan's own refusals (count rule, output geometry, token budget).
  // Throws FluxKlein4BWeightError.
  FluxKlein4BNativeRequest(std::string prompt, Mode mode, int64_t width, int64_t height, uint64_t seed,
                           std::vector<FluxKlein4BImageInput> pictures);

  std::string prompt;
  Mode mode;
  int64_t width;
  int64_t height;
  uint64_t seed;
  std::vector<FluxKlein4BImageInput> pictures;
  FluxKlein4BRequestPlan plan;
};

}  // namespace LumoraInference
