#include "LumoraInference/GlintraFeatureError.h"

namespace LumoraInference {

std::string_view caseName(GlintraFeatureError::Kind kind) {
  switch (kind) {
    case GlintraFeatureError::Kind::invalid: return "invalid";
    case GlintraFeatureError::Kind::protocolFailure: return "protocolFailure";
    case GlintraFeatureError::Kind::producer: return "producer";
    case GlintraFeatureError::Kind::lifecycle: return "lifecycle";
    case GlintraFeatureError::Kind::currentChanged: return "currentChanged";
  }
  return "invalid";
}

std::string textForm(const std::exception& error) {
  if (const auto* feature = dynamic_cast<const GlintraFeatureError*>(&error)) {
    return std::string(caseName(feature->kind())) + "(\"" + feature->what() + "\")";
  }
  return error.what();
}

}  // namespace LumoraInference
