#include "LumoraPresentation/StudioServices.h"

#include "LumoraCore/Error.h"

namespace LumoraPresentation {

LumoraCore::Async<void> GenerationService::prepareConditioning(LumoraDomain::GenerationRequest request) {
  (void)request;
  co_return;
}

LumoraCore::Async<void> GenerationService::discardPreparedConditioning() { co_return; }

StudioServices::StudioServices(std::shared_ptr<GenerationService> generation, std::shared_ptr<ReadinessService> readiness,
                               std::shared_ptr<DraftPreferencesService> preferences,
                               std::shared_ptr<HistoryService> history, std::shared_ptr<AssistantService> assistant,
                               std::shared_ptr<PlatformActionsService> platform, std::shared_ptr<StudioClock> clock,
                               std::shared_ptr<StudioUUIDGenerator> uuids,
                               std::shared_ptr<StudioRandomSeedGenerator> randomSeeds,
                               std::shared_ptr<GenerationRequestFactory> requests,
                               std::shared_ptr<EditAssetService> editAssets,
                               std::shared_ptr<ResultUpscalingService> resultUpscaling,
                               std::optional<std::int64_t> briefTokenBudget,
                               std::optional<BriefTokenCounter> briefTokenCounter)
    : generation(std::move(generation)), readiness(std::move(readiness)), preferences(std::move(preferences)),
      history(std::move(history)), assistant(std::move(assistant)), platform(std::move(platform)),
      clock(std::move(clock)), uuids(std::move(uuids)), randomSeeds(std::move(randomSeeds)),
      requests(std::move(requests)), resultUpscaling(std::move(resultUpscaling)), editAssets(std::move(editAssets)),
      briefTokenBudget(briefTokenBudget), briefTokenCounter(std::move(briefTokenCounter)) {
  if (!this->generation || !this->readiness || !this->preferences || !this->history || !this->assistant ||
      !this->platform || !this->clock || !this->uuids || !this->randomSeeds || !this->requests) {
    throw LumoraCore::Error("StudioServices needs every required service");
  }
}

bool StudioServices::briefExceedsTokenBudget(const std::string& prompt) const {
  if (!briefTokenBudget || !briefTokenCounter || !*briefTokenCounter) return false;
  try {
    auto count = (*briefTokenCounter)(prompt);
    return count && *count > *briefTokenBudget;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace LumoraPresentation
