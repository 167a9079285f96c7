#pragma once
// The generation service of the hosted edit lane (full-picture edits on the Standard and Classic
// routes). The lane is closed: every generation fails at once with one sentence and nothing else
// happens. Main thread only; no state.
#include <string_view>

#include "LumoraDomain/GenerationRequest.h"
#include "Platform/Foundation/UUID.h"

namespace Lumora {

class HostedEditService {
 public:
  static constexpr std::string_view closedSentence = "Cloud Beta is not available yet.";

  // Always throws `MacStudioError::engineFailure` with `closedSentence`; emits no event. Looks at
  // neither argument.
  [[noreturn]] void generate(const Platform::UUID& jobID, const LumoraDomain::GenerationRequest& request);
  // Nothing runs here, so there is nothing to stop, prepare or forget.
  void cancel(const Platform::UUID&) {}
  void prepare(const LumoraDomain::GenerationRequest&) {}
  void invalidatePreparedRequest() {}
};

}  // namespace Lumora
