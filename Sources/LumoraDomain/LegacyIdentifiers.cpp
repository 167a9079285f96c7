#include "LumoraDomain/LegacyIdentifiers.h"

#include "LumoraCore/LumoraRuntimeIdentifier.h"

namespace LumoraDomain::LegacyIdentifiers {

using LumoraCore::LumoraRuntimeIdentifier::decode;

std::string goodHighModeKey() { return decode(maskedGoodHighModeKey); }
std::string goodHighGuidanceKey() { return decode(maskedGoodHighGuidanceKey); }
std::string restoredGoodHighRouteKey() { return decode(maskedRestoredGoodHighRouteKey); }
std::string goodHighControlsKey() { return decode(maskedGoodHighControlsKey); }
std::string goodHighEngineName() { return decode(maskedGoodHighEngineName); }
std::string goodHighPrecision() { return decode(maskedGoodHighPrecision); }

}  // namespace LumoraDomain::LegacyIdentifiers
