#pragma once
// The part of a draft that model readiness depends on: the draft without its description,
// effective description and seed mode, and with the selected engine's controls reset to their
// creation defaults (same size, the engine's default steps, no upscaling). The store probes
// readiness again only when this changes.
#include "LumoraDomain/GenerationDraft.h"

namespace LumoraPresentation {

struct DraftReadinessSelection {
  LumoraDomain::GenerationDraft value;

  explicit DraftReadinessSelection(const LumoraDomain::GenerationDraft& draft);
  bool operator==(const DraftReadinessSelection&) const = default;
};

// The draft the readiness service is asked about: the selected engine's controls replaced by
// their creation defaults; description and seed unchanged.
LumoraDomain::GenerationDraft readinessProbeDraft(const LumoraDomain::GenerationDraft& draft);

}  // namespace LumoraPresentation
