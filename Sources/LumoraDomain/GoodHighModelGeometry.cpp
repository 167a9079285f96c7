#include "LumoraDomain/GoodHighModelGeometry.h"

namespace LumoraDomain::GoodHighModelGeometry {

bool isValidImageSide(std::int64_t side) {
  return side >= minimumImageSide && side <= maximumImageSide && side % pixelsPerToken == 0;
}

std::int64_t imageTokenCount(std::int64_t width, std::int64_t height) {
  if (!isValidImageSide(width) || !isValidImageSide(height)) {
    throw GoodHighModelContractError(GoodHighModelContractErrorKind::invalidImageGeometry);
  }
  // Both quotients are at most 1024, so the product cannot overflow.
  return (width / pixelsPerToken) * (height / pixelsPerToken);
}

}  // namespace LumoraDomain::GoodHighModelGeometry
