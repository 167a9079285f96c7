#include "LumoraDomain/ImageDerivation.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

ImageDerivation ImageDerivation::fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  return ImageDerivation{r.required<RenderRecordID>("sourceID"), r.required<OutputAssetReference>("sourceAsset"),
                         r.required<OutputUpscaling>("upscaling"), r.required<std::string>("model")};
}

Platform::Json::Value ImageDerivation::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("sourceID", sourceID)
      .required("sourceAsset", sourceAsset)
      .required("upscaling", upscaling)
      .required("model", model)
      .take();
}

}  // namespace LumoraDomain
