#include "LumoraDomain/RouteErrors.h"
