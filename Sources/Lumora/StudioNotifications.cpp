#include "Lumora/StudioNotifications.h"

namespace Lumora {

StudioNotifications& StudioNotifications::defaultCenter() {
  static StudioNotifications* center = new StudioNotifications;  // lives as long as the process
  return *center;
}

}  // namespace Lumora
