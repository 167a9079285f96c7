#include "LumoraApp/StudioServiceAdapters.h"

#include <stop_token>
#include <utility>

#include "LumoraCore/Error.h"
#include "LumoraCore/OnWorker.h"

namespace Lumora {

namespace {
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> service, const char* name) {
  if (!service) throw LumoraCore::Error(std::string("Missing application service: ") + name);
  return service;
}
}  // namespace

LumoraPresentation::HistoryDeletion toStudioDeletion(const HistoryDeletion& deletion) {
  LumoraPresentation::HistoryDeletion converted{deletion.record, LumoraPresentation::HistoryDeletion::MetadataOnly{}};
  if (const auto* trashed = std::get_if<HistoryDeletion::Trashed>(&deletion.recovery))
    converted.recovery = LumoraPresentation::HistoryDeletion::Trashed{trashed->path};
  return converted;
}

HistoryDeletion fromStudioDeletion(const LumoraPresentation::HistoryDeletion& deletion) {
  HistoryDeletion converted{deletion.record, HistoryDeletion::MetadataOnly{}};
  if (const auto* trashed = std::get_if<LumoraPresentation::HistoryDeletion::Trashed>(&deletion.recovery))
    converted.recovery = HistoryDeletion::Trashed{trashed->path};
  return converted;
}

HistoryServiceAdapter::HistoryServiceAdapter(std::shared_ptr<MacHistoryRepository> repository)
    : repository_(required(std::move(repository), "history repository")) {}

LumoraCore::Async<std::vector<LumoraDomain::RenderRecord>> HistoryServiceAdapter::loadHistory() {
  co_return repository_->loadRecords();
}

LumoraCore::Async<void> HistoryServiceAdapter::save(LumoraDomain::RenderRecord record) {
  repository_->saveRecord(record);
  co_return;
}

LumoraCore::Async<void> HistoryServiceAdapter::discardResult(LumoraDomain::RenderRecord record) {
  repository_->discardCompletedOutput(record);
  co_return;
}

LumoraCore::Async<LumoraPresentation::HistoryDeletion> HistoryServiceAdapter::deleteRecord(LumoraDomain::RenderRecord record) {
  co_return toStudioDeletion(repository_->deleteRecord(record));
}

LumoraCore::Async<void> HistoryServiceAdapter::restore(LumoraPresentation::HistoryDeletion deletion) {
  repository_->restore(fromStudioDeletion(deletion));
  co_return;
}

DraftPreferencesServiceAdapter::DraftPreferencesServiceAdapter(std::shared_ptr<MacPreferencesRepository> repository)
    : repository_(required(std::move(repository), "draft repository")) {}

LumoraCore::Async<std::optional<LumoraDomain::GenerationDraft>> DraftPreferencesServiceAdapter::loadDraft() {
  co_return repository_->loadDraft();
}

LumoraCore::Async<void> DraftPreferencesServiceAdapter::saveDraft(LumoraDomain::GenerationDraft draft) {
  repository_->saveDraft(draft);
  co_return;
}

EditAssetServiceAdapter::EditAssetServiceAdapter(std::shared_ptr<MacEditAssetService> service)
    : service_(required(std::move(service), "edit asset service")) {}

LumoraDomain::ReferenceAssetDescriptor EditAssetServiceAdapter::importPicture(const std::filesystem::path& file,
                                                                              const std::string& id) {
  return service_->importSource(file, id);
}

LumoraCore::Async<std::optional<LumoraDomain::ReferenceAssetDescriptor>> EditAssetServiceAdapter::saveMask(
    LumoraDomain::ImageMaskDrawing drawing, std::string id) {
  // The worker keeps its own reference: the wait lasts until the work returns, but the adapter
  // may be dropped by its owner meanwhile.
  auto service = service_;
  auto work = [service, drawing = std::move(drawing), id = std::move(id)](std::stop_token) {
    return service->saveMask(drawing, id);
  };
  co_return co_await LumoraCore::onWorker(std::move(work));
}

void EditAssetServiceAdapter::removePicture(const LumoraDomain::ReferenceAssetDescriptor& asset) {
  service_->removeAsset(asset);
}

std::vector<std::uint8_t> EditAssetServiceAdapter::readData(const LumoraDomain::ReferenceAssetDescriptor& asset) {
  return service_->assetData(asset);
}

ResultUpscalingServiceAdapter::ResultUpscalingServiceAdapter(std::shared_ptr<MacResultUpscalingService> service)
    : service_(required(std::move(service), "result upscaling service")) {}

std::optional<std::string> ResultUpscalingServiceAdapter::unavailableReason() { return service_->unavailableReason(); }

LumoraCore::Async<LumoraDomain::RenderRecord> ResultUpscalingServiceAdapter::upscale(
    LumoraDomain::RenderRecord record, LumoraPresentation::StudioJobID jobID) {
  auto service = service_;
  // Named, not written inside the co_await: g++ 12 mishandles such closures' captured strings.
  auto work = [service, record = std::move(record), jobID](std::stop_token stop) {
    return service->upscale(record, jobID.rawValue, stop);
  };
  co_return co_await LumoraCore::onWorker(std::move(work));
}

LumoraCore::Async<LumoraPresentation::GenerationEventStream> HostedEditGenerationService::generate(
    LumoraPresentation::StudioJobID jobID, LumoraDomain::GenerationRequest request) {
  service_.generate(jobID.rawValue, request);
  co_return LumoraPresentation::GenerationEventStream{};  // never reached: the lane always refuses
}

LumoraCore::Async<void> HostedEditGenerationService::cancel(LumoraPresentation::StudioJobID jobID) {
  service_.cancel(jobID.rawValue);
  co_return;
}

LumoraPresentation::BriefTokenCounter makeBriefTokenCounter(std::shared_ptr<BriefTokenizerProvider> provider) {
  provider = required(std::move(provider), "brief tokenizer provider");
  return [provider](const std::string& brief) { return provider->tokenCount(brief); };
}

}  // namespace Lumora
