#pragma once
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// What a picture request does with its source picture. Coded as its raw string; reading any other
// string (even "fullPicture") fails as corrupted data.
enum class EditMode {
  none,         // make a new picture from the prompt
  fullPicture,  // edit the whole source picture
  inpaint       // repaint only the region the mask marks
};
LUMORA_RAW_ENUM(EditMode, {EditMode::none, "none"}, {EditMode::fullPicture, "full-picture"},
                {EditMode::inpaint, "inpaint"})

}  // namespace LumoraDomain
