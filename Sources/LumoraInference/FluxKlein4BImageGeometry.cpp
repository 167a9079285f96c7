#include "LumoraInference/FluxKlein4BImageGeometry.h"

#include <string>

#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {
bool acceptable(int64_t side) { return side >= 64 && side <= 4096 && side % 16 == 0; }
}  // namespace

FluxKlein4BImageGeometry::FluxKlein4BImageGeometry(int64_t width, int64_t height) : width(width), height(height) {
  if (!acceptable(width) || !acceptable(height)) {
    throw FluxKlein4BWeightError("Native FLUX requires original64...4096 dimensions divisible16, got " +
                                 std::to_string(width) + "x" + std::to_string(height) + "; no hidden resize");
  }
}

}  // namespace LumoraInference
