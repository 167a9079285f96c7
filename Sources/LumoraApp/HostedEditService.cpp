#include "LumoraApp/HostedEditService.h"

#include <string>

#include "LumoraApp/MacStudioError.h"

namespace Lumora {

void HostedEditService::generate(const Platform::UUID&, const LumoraDomain::GenerationRequest&) {
  throw MacStudioError::engineFailure(std::string(closedSentence));
}

}  // namespace Lumora
