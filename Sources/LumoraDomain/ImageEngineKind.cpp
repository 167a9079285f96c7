#include "LumoraDomain/ImageEngineKind.h"

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/ModeControls.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

ModeControls defaultModeControls(ImageEngineKind engine) {
  switch (engine) {
    case ImageEngineKind::diri2: return ModeControls{1024, 1024, 12, OutputUpscaling::none};
    case ImageEngineKind::castoraVude: return ModeControls{512, 512, 4, OutputUpscaling::none};
    case ImageEngineKind::goodHigh: return ModeControls{1024, 1024, 6, OutputUpscaling::none};
    case ImageEngineKind::fluxKlein4B: {
      auto pin = FluxCheckpoint::shippedPin();
      return ModeControls{1024, 1024, pin ? pin->steps : 0, OutputUpscaling::none};
    }
  }
  return ModeControls{};
}

bool supportsReferenceGeneration(ImageEngineKind engine) {
  return engine == ImageEngineKind::goodHigh || engine == ImageEngineKind::fluxKlein4B;
}

ImagePictureCapabilities pictureCapabilities(ImageEngineKind engine) {
  using MaskInput = ImagePictureCapabilities::MaskInput;
  switch (engine) {
    case ImageEngineKind::diri2:
    case ImageEngineKind::castoraVude: return ImagePictureCapabilities{8, MaskInput::none, false};
    case ImageEngineKind::goodHigh: return ImagePictureCapabilities{10, MaskInput::separateReference, true};
    case ImageEngineKind::fluxKlein4B: return ImagePictureCapabilities{10, MaskInput::none, false};
  }
  return ImagePictureCapabilities{};
}

}  // namespace LumoraDomain

LumoraDomain::ImageEngineKind Platform::Json::Coder<LumoraDomain::ImageEngineKind>::decode(const Value& v,
                                                                                           const CodingPath& p) {
  using LumoraDomain::ImageEngineKind;
  std::string raw = Coder<std::string>::decode(v, p);
  if (raw == "diri2") return ImageEngineKind::diri2;
  if (raw == "goodHigh") return ImageEngineKind::goodHigh;
  if (raw == "fluxKlein4B") return ImageEngineKind::fluxKlein4B;
  if (raw == "castoraVude" || raw == "sorcenVude") return ImageEngineKind::castoraVude;
  if (raw == LumoraDomain::LegacyIdentifiers::goodHighEngineName()) return ImageEngineKind::goodHigh;
  throwDataCorrupted(p, "Cannot initialize ImageEngineKind from invalid String value " + raw);
}

Platform::Json::Value Platform::Json::Coder<LumoraDomain::ImageEngineKind>::encode(LumoraDomain::ImageEngineKind e,
                                                                                   const CodingPath&) {
  return Value(std::string(rawValue(e)));
}
