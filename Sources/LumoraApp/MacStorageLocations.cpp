#include "LumoraApp/MacStorageLocations.h"

#include "Platform/Foundation/UserDirectories.h"

namespace Lumora {

MacStorageLocations::MacStorageLocations()
    : support(Platform::UserDirectories::dataHome() / "Lumora"),
      outputs(Platform::UserDirectories::pictures() / "Lumora") {}

}  // namespace Lumora
