#include "LumoraMetal/LumoraMetalWeightArchiveError.h"

namespace LumoraMetal {

LumoraMetalWeightArchiveError::LumoraMetalWeightArchiveError(Kind kind, std::string name, std::int64_t byteCount,
                                                             std::string description)
    : LumoraCore::Error(std::move(description)), kind_(kind), name_(std::move(name)), byteCount_(byteCount) {}

LumoraMetalWeightArchiveError LumoraMetalWeightArchiveError::emptyTensor(std::string name) {
  std::string text = "emptyTensor(" + name + ")";
  return LumoraMetalWeightArchiveError(Kind::emptyTensor, std::move(name), 0, std::move(text));
}

LumoraMetalWeightArchiveError LumoraMetalWeightArchiveError::lengthOverflow(std::string name) {
  std::string text = "lengthOverflow(" + name + ")";
  return LumoraMetalWeightArchiveError(Kind::lengthOverflow, std::move(name), 0, std::move(text));
}

LumoraMetalWeightArchiveError LumoraMetalWeightArchiveError::noCopyBufferCreationFailed(std::string name,
                                                                                       std::int64_t byteCount) {
  std::string text = "noCopyBufferCreationFailed(name: " + name + ", byteCount: " + std::to_string(byteCount) + ")";
  return LumoraMetalWeightArchiveError(Kind::noCopyBufferCreationFailed, std::move(name), byteCount, std::move(text));
}

}  // namespace LumoraMetal
