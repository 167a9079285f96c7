#include "LumoraDomain/RenderRecordID.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

RenderRecordID RenderRecordID::fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  return RenderRecordID{r.required<Platform::UUID>("rawValue")};
}

Platform::Json::Value RenderRecordID::toJson() const {
  return Platform::Json::KeyedWriter().required("rawValue", rawValue).take();
}

OutputAssetReference OutputAssetReference::fromJson(const Platform::Json::Value& value,
                                                    const Platform::Json::CodingPath& path) {
  return OutputAssetReference{Platform::Json::decode<std::string>(value, path)};
}

Platform::Json::Value OutputAssetReference::toJson() const { return Platform::Json::Value(rawValue); }

}  // namespace LumoraDomain
