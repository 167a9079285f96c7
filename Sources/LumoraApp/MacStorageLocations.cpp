#include "LumoraApp/MacStorageLocations.h"

#include <cstdlib>

#include "LumoraApp/FileSystemSupport.h"

namespace Lumora {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path, as the base directory rules say.
fs::path fromEnvironment(const char* name, const fs::path& fallback) {
  if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

MacStorageLocations::MacStorageLocations()
    : support(fromEnvironment("XDG_DATA_HOME", homeDirectory() / ".local" / "share") / "Lumora"),
      outputs(fromEnvironment("XDG_PICTURES_DIR", homeDirectory() / "Pictures") / "Lumora") {}

}  // namespace Lumora
