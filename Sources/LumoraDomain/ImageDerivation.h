#pragma once
// What an upscaled picture was derived from: a back-reference from the derived render record.
#include <string>
#include <string_view>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/RenderRecordID.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct ImageDerivation {
  RenderRecordID sourceID;
  OutputAssetReference sourceAsset;
  OutputUpscaling upscaling = OutputUpscaling::none;
  // Identifier of the upscaling model.
  std::string model;

  // The only upscaling model derived records name: derivatives are always made at x2.
  static constexpr std::string_view realESRGANx2Model = "RealESRGAN_x2plus_522_fp16";

  static ImageDerivation fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const ImageDerivation&) const = default;
};

}  // namespace LumoraDomain
