#include "LumoraPresentation/DraftReadinessSelection.h"

namespace LumoraPresentation {

LumoraDomain::GenerationDraft readinessProbeDraft(const LumoraDomain::GenerationDraft& draft) {
  return draft.withDefaultModeControls();
}

DraftReadinessSelection::DraftReadinessSelection(const LumoraDomain::GenerationDraft& draft)
    : value(draft.withDefaultModeControls()) {
  value.visualBrief.clear();
  value.effectiveBrief.reset();
  value.seedMode = LumoraDomain::SeedMode::randomEachTime();
}

}  // namespace LumoraPresentation
