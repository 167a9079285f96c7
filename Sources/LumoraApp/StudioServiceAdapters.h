#pragma once
// The application's services as the studio store sees them. Each adapter owns a shared reference
// to one application service and turns its plain calls into the store's awaitable operations:
// calls that never block (the repositories, the asset look-ups) run in place on the main
// executor; the long ones (mask rasterising, upscaling) run on the worker pool and stop when the
// awaiting task is cancelled.
#include <cstdint>
#include <memory>
#include <optional>

#include "LumoraApp/BriefTokenizerProvider.h"
#include "LumoraApp/HistoryDeletion.h"
#include "LumoraApp/HostedEditService.h"
#include "LumoraApp/MacEditAssetService.h"
#include "LumoraApp/MacHistoryRepository.h"
#include "LumoraApp/MacPreferencesRepository.h"
#include "LumoraApp/MacResultUpscalingService.h"
#include "LumoraPresentation/StudioServices.h"
#include "LumoraPresentation/StudioStates.h"

namespace Lumora {

// The deletion record of the repository and the store's, converted both ways unchanged.
LumoraPresentation::HistoryDeletion toStudioDeletion(const HistoryDeletion& deletion);
HistoryDeletion fromStudioDeletion(const LumoraPresentation::HistoryDeletion& deletion);

class HistoryServiceAdapter final : public LumoraPresentation::HistoryService {
 public:
  // `repository` must not be null.
  explicit HistoryServiceAdapter(std::shared_ptr<MacHistoryRepository> repository);
  const std::shared_ptr<MacHistoryRepository>& repository() const { return repository_; }

  LumoraCore::Async<std::vector<LumoraDomain::RenderRecord>> loadHistory() override;
  LumoraCore::Async<void> save(LumoraDomain::RenderRecord record) override;
  LumoraCore::Async<void> discardResult(LumoraDomain::RenderRecord record) override;
  LumoraCore::Async<LumoraPresentation::HistoryDeletion> deleteRecord(LumoraDomain::RenderRecord record) override;
  LumoraCore::Async<void> restore(LumoraPresentation::HistoryDeletion deletion) override;

 private:
  std::shared_ptr<MacHistoryRepository> repository_;
};

class DraftPreferencesServiceAdapter final : public LumoraPresentation::DraftPreferencesService {
 public:
  // `repository` must not be null.
  explicit DraftPreferencesServiceAdapter(std::shared_ptr<MacPreferencesRepository> repository);
  const std::shared_ptr<MacPreferencesRepository>& repository() const { return repository_; }

  LumoraCore::Async<std::optional<LumoraDomain::GenerationDraft>> loadDraft() override;
  LumoraCore::Async<void> saveDraft(LumoraDomain::GenerationDraft draft) override;

 private:
  std::shared_ptr<MacPreferencesRepository> repository_;
};

class EditAssetServiceAdapter final : public LumoraPresentation::EditAssetService {
 public:
  // `service` must not be null.
  explicit EditAssetServiceAdapter(std::shared_ptr<MacEditAssetService> service);
  const std::shared_ptr<MacEditAssetService>& service() const { return service_; }

  LumoraDomain::ReferenceAssetDescriptor importPicture(const std::filesystem::path& file, const std::string& id) override;
  // Rasterises on the worker pool.
  LumoraCore::Async<std::optional<LumoraDomain::ReferenceAssetDescriptor>> saveMask(LumoraDomain::ImageMaskDrawing drawing,
                                                                                     std::string id) override;
  void removePicture(const LumoraDomain::ReferenceAssetDescriptor& asset) override;
  std::vector<std::uint8_t> readData(const LumoraDomain::ReferenceAssetDescriptor& asset) override;

 private:
  std::shared_ptr<MacEditAssetService> service_;
};

class ResultUpscalingServiceAdapter final : public LumoraPresentation::ResultUpscalingService {
 public:
  // `service` must not be null.
  explicit ResultUpscalingServiceAdapter(std::shared_ptr<MacResultUpscalingService> service);
  const std::shared_ptr<MacResultUpscalingService>& service() const { return service_; }

  std::optional<std::string> unavailableReason() override;
  // Upscales on the worker pool; cancelling the awaiting task requests the job's stop.
  LumoraCore::Async<LumoraDomain::RenderRecord> upscale(LumoraDomain::RenderRecord record,
                                                        LumoraPresentation::StudioJobID jobID) override;

 private:
  std::shared_ptr<MacResultUpscalingService> service_;
};

// The hosted edit lane as a generation service: every job is refused with its one sentence.
class HostedEditGenerationService final : public LumoraPresentation::GenerationService {
 public:
  LumoraCore::Async<LumoraPresentation::GenerationEventStream> generate(LumoraPresentation::StudioJobID jobID,
                                                                        LumoraDomain::GenerationRequest request) override;
  LumoraCore::Async<void> cancel(LumoraPresentation::StudioJobID jobID) override;

 private:
  HostedEditService service_;
};

// The store's token counter over the provider (which loads its tokenizer on first use and may
// throw); the budget to pair it with is `BriefTokenizerProvider::briefTokenBudget`.
LumoraPresentation::BriefTokenCounter makeBriefTokenCounter(std::shared_ptr<BriefTokenizerProvider> provider);

}  // namespace Lumora
