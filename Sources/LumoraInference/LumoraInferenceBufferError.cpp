#include "LumoraInference/LumoraInferenceBufferError.h"

namespace LumoraInference {

LumoraInferenceBufferError::LumoraInferenceBufferError(std::int64_t bytes, std::string label)
    : LumoraCore::Error("allocationFailed(bytes: " + std::to_string(bytes) + ", label: " + label + ")"),
      bytes_(bytes),
      label_(std::move(label)) {}

LumoraInferenceBufferError LumoraInferenceBufferError::allocationFailed(std::int64_t bytes, std::string label) {
  return LumoraInferenceBufferError(bytes, std::move(label));
}

}  // namespace LumoraInference
