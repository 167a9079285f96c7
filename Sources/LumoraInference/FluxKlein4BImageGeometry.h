#pragma once
// A picture size the in-process FLUX engine accepts: both sides multiples of 16 within
// 64...4096. There is no hidden resize: any other size is refused.
#include <cstdint>

namespace LumoraInference {

struct FluxKlein4BImageGeometry {
  // Throws FluxKlein4BWeightError "Native FLUX requires original64...4096 dimensions divisible16,
  // got <W>x<H>; no hidden resize".
  FluxKlein4BImageGeometry(int64_t width, int64_t height);

  int64_t width;
  int64_t height;
  bool operator==(const FluxKlein4BImageGeometry&) const = default;
};

}  // namespace LumoraInference
