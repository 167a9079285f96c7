#pragma once
// The four picture engines and the facts each one fixes: default controls, picture
// capabilities and whether it accepts reference pictures.
#include "LumoraDomain/ImagePictureCapabilities.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

struct ModeControls;

enum class ImageEngineKind { diri2, castoraVude, goodHigh, fluxKlein4B };
LUMORA_RAW_ENUM(ImageEngineKind, {ImageEngineKind::diri2, "diri2"}, {ImageEngineKind::castoraVude, "castoraVude"},
                {ImageEngineKind::goodHigh, "goodHigh"}, {ImageEngineKind::fluxKlein4B, "fluxKlein4B"})

// The saved controls a new draft starts with. The Fast steps come from the shipped pin (0 when
// the pin failed to load; no error surfaces here).
ModeControls defaultModeControls(ImageEngineKind engine);
// Only Good/High and Fast generate from reference pictures.
bool supportsReferenceGeneration(ImageEngineKind engine);
ImagePictureCapabilities pictureCapabilities(ImageEngineKind engine);

}  // namespace LumoraDomain

// Reading accepts the legacy names "sorcenVude" (Classic) and the masked Good/High name.
template <>
struct Platform::Json::Coder<LumoraDomain::ImageEngineKind> {
  static LumoraDomain::ImageEngineKind decode(const Value& v, const CodingPath& p);
  static Value encode(LumoraDomain::ImageEngineKind e, const CodingPath&);
};
