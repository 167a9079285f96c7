#include "LumoraDomain/SavedImageKey.h"

namespace LumoraDomain {

std::string SavedImageKey::description() const {
  return "SavedImageKey(stringValue: \"" + stringValue + "\", intValue: nil)";
}

}  // namespace LumoraDomain
