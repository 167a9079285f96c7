#include "LumoraDomain/ImagePictureCapabilities.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

ImagePictureCapabilities ImagePictureCapabilities::fromJson(const Platform::Json::Value& value,
                                                            const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  return {reader.required<std::int64_t>("maximumImages"), reader.required<MaskInput>("maskInput"),
          reader.required<bool>("supportsTransparency")};
}

Platform::Json::Value ImagePictureCapabilities::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("maximumImages", maximumImages)
      .required("maskInput", maskInput)
      .required("supportsTransparency", supportsTransparency)
      .take();
}

}  // namespace LumoraDomain
