#include "LumoraPresentation/StudioJobID.h"

namespace LumoraPresentation {

StudioJobID StudioJobID::fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  return StudioJobID{reader.required<Platform::UUID>("rawValue")};
}

Platform::Json::Value StudioJobID::toJson() const {
  return Platform::Json::KeyedWriter().required("rawValue", rawValue).take();
}

}  // namespace LumoraPresentation
