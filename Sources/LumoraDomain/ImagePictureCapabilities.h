#pragma once
// What pictures an engine accepts. Each engine's values come from its engine kind.
#include <cstdint>

#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// JSON: {"maximumImages", "maskInput", "supportsTransparency"}, all required.
struct ImagePictureCapabilities {
  // How a mask is given to the engine. Coded as its raw string, read strictly.
  enum class MaskInput {
    none,              // the engine takes no mask
    separateReference  // the mask is a separate picture beside the source
  };

  // The most pictures one request may carry.
  std::int64_t maximumImages = 0;
  MaskInput maskInput = MaskInput::none;
  // The engine can make pictures with a transparent background.
  bool supportsTransparency = false;

  bool operator==(const ImagePictureCapabilities&) const = default;

  static ImagePictureCapabilities fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};
LUMORA_RAW_ENUM(ImagePictureCapabilities::MaskInput, {ImagePictureCapabilities::MaskInput::none, "none"},
                {ImagePictureCapabilities::MaskInput::separateReference, "separateReference"})

}  // namespace LumoraDomain
