#include "LumoraCore/CaseError.h"
