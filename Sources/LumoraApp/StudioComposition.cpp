#include "LumoraApp/StudioComposition.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "LumoraApp/MacEditAssetService.h"
#include "LumoraApp/MacHistoryRepository.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/MacPreferencesRepository.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraApp/NativeModelPackSetup.h"
#include "LumoraApp/StudioServiceAdapters.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/ModeControls.h"
#include "LumoraDomain/QuantizationBackendResolver.h"

namespace Lumora {

using LumoraDomain::GenerationDraft;
using LumoraDomain::GenerationRequest;
using LumoraDomain::ImageEngineKind;

Platform::Date SystemStudioClock::now() const { return Platform::Date::now(); }

Platform::UUID SystemStudioIDs::makeUUID() { return Platform::UUID::random(); }

std::uint64_t SystemRandomSeeds::nextSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    const auto got = ::getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's source is always there on supported systems; its absence is not a seed.
      throw LumoraCore::Error(std::string("The system's random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return seed;
}

GenerationRequest DomainRequestFactory::makeRequest(const GenerationDraft& draft,
                                                    const LumoraDomain::ModelReadinessReport& readiness,
                                                    std::uint64_t seed) {
  LumoraDomain::CastoraVudePackIdentity castoraPack = LumoraDomain::CastoraVudePackIdentity::placeholder;
  if (draft.imageEngine == ImageEngineKind::castoraVude) {
    const auto admission = castoraPacks_ ? castoraPacks_() : CastoraPackAdmission{};
    if (const auto* admitted = std::get_if<CastoraPackAdmission::Admitted>(&admission.value))
      castoraPack = admitted->identity;
    else if (const auto* rejected = std::get_if<CastoraPackAdmission::Rejected>(&admission.value))
      throw CastoraPackError::installedManifestMismatch(rejected->reason);
    else
      throw MacStudioError(MacStudioError::Kind::castoraVudeUnavailable);
  }
  return draft.makeRequest(seed, readiness, LumoraDomain::QuantizationBackendResolver::baselineOnly(), castoraPack);
}

GenerationDraft DomainRequestFactory::makeDraft(const GenerationRequest& request) {
  GenerationDraft draft = initialStudioDraft();
  draft.imageEngine = request.engine();
  auto& controls = draft.activeControls();
  controls.width = request.outputWidth().value_or(defaultSide);
  controls.height = request.outputHeight().value_or(defaultSide);
  controls.steps = request.steps();
  controls.upscaling = request.upscaling();
  if (request.sourceBrief()) {
    draft.visualBrief = *request.sourceBrief();
    draft.effectiveBrief = request.visualBrief();
  } else {
    draft.visualBrief = request.visualBrief();
    draft.effectiveBrief.reset();
  }
  draft.seedMode = LumoraDomain::SeedMode::fixed(request.seed());
  draft.editMode = request.editMode();
  draft.transparentBackground = request.transparentBackground();
  draft.referenceStrength = request.referenceStrength().value_or(defaultReferenceStrength);
  draft.editSource = request.referenceAsset();
  draft.maskDrawing = request.maskDrawing();
  draft.inpaintMaskAsset = request.inpaintMaskAsset();
  draft.styleReferences = request.styleReferences();
  if (const auto* flux = request.fluxKlein4BRoute()) {
    draft.restoredFluxRoute = *flux;
    if (!request.outputWidth()) draft.fluxControls.width = flux->width;
    if (!request.outputHeight()) draft.fluxControls.height = flux->height;
    draft.fluxControls.steps = flux->steps;
  }
  return draft;
}

GenerationDraft initialStudioDraft() {
  GenerationDraft draft;
  draft.visualBrief.clear();
  draft.effectiveBrief.reset();
  draft.imageEngine = ImageEngineKind::goodHigh;
  draft.standardControls = LumoraDomain::defaultModeControls(ImageEngineKind::diri2);
  draft.fastControls = LumoraDomain::defaultModeControls(ImageEngineKind::castoraVude);
  draft.goodHighControls = LumoraDomain::defaultModeControls(ImageEngineKind::goodHigh);
  draft.fluxControls = LumoraDomain::defaultModeControls(ImageEngineKind::fluxKlein4B);
  draft.restoredFluxRoute.reset();
  draft.restoredGoodHighRoute.reset();
  draft.goodHighMode = LumoraDomain::GoodHighMode::turbo;
  draft.goodHighGuidance = 1.0f;
  draft.seedMode = LumoraDomain::SeedMode::randomEachTime();
  draft.editMode = LumoraDomain::EditMode::none;
  draft.referenceStrength = DomainRequestFactory::defaultReferenceStrength;
  draft.transparentBackground = false;
  return draft;
}

namespace {

class UnavailableReadiness final : public LumoraPresentation::ReadinessService {
 public:
  LumoraCore::Async<LumoraPresentation::StudioReadiness> readiness(GenerationDraft) override {
    co_return LumoraPresentation::StudioReadiness::unsupported("Model readiness cannot be checked in this build.");
  }
};

class UnavailablePlatformActions final : public LumoraPresentation::PlatformActionsService {
 public:
  LumoraCore::Async<void> perform(LumoraPresentation::PlatformOperation,
                                  std::optional<LumoraDomain::RenderRecord>) override {
    throw LumoraCore::Error("This action is not available in this build.");
    co_return;
  }
};

class UnavailableAssistant final : public LumoraPresentation::AssistantService {
 public:
  LumoraCore::Async<LumoraPresentation::AssistantRefinement> refineBrief(GenerationDraft) override {
    throw LumoraCore::Error("The prompt assistant is not available in this build.");
    co_return LumoraPresentation::AssistantRefinement{};
  }
};

// The installer of a lane this build does not have yet.
ModelPackInstaller unavailableInstaller(std::string sentence) {
  return [sentence = std::move(sentence)](const std::filesystem::path&, const ModelPackInstallProgress&,
                                          std::stop_token) -> std::vector<std::string> {
    throw LumoraCore::Error(sentence);
  };
}

// A setup whose picked folder is itself the folder to install from.
MacModelPackSetup packSetup(MacModelDownloadKind kind, MacModelPackLocation location, ModelPackInstaller installer) {
  MacModelPackSetup setup;
  setup.operation = std::make_unique<MacModelPackOperation>(
      MacModelPackOperation{kind, std::move(location), std::move(installer)});
  setup.packSource = [](const std::filesystem::path& picked) { return picked; };
  return setup;
}

}  // namespace

StudioComposition makeStudioComposition(std::shared_ptr<LumoraCore::MainExecutor> main, StudioCompositionParts parts) {
  if (!main) throw LumoraCore::Error("The studio needs the main executor.");
  const MacStorageLocations locations = parts.locations.value_or(MacStorageLocations());
  const auto outputs = locations.outputs;
  const auto referenceAssets = locations.support / "ReferenceAssets";

  auto fallback = unavailableLanes(outputs);
  MacRoutedGenerationService::Lanes lanes{parts.lanes.standard ? parts.lanes.standard : fallback.standard,
                                          parts.lanes.fast ? parts.lanes.fast : fallback.editHelper,
                                          parts.lanes.goodHigh ? parts.lanes.goodHigh : fallback.goodHigh,
                                          parts.lanes.flux ? parts.lanes.flux : fallback.flux};
  auto generation = MacRoutedGenerationService::make(std::move(lanes), main);

  auto upscaler = std::make_shared<MacSharedUpscaler>(
      parts.upscalerModel ? parts.upscalerModel : MacSharedUpscaler::ModelLocator([] {
        return std::optional<std::filesystem::path>();
      }));
  auto tokenizer = std::make_shared<BriefTokenizerProvider>(
      parts.tokenizer ? parts.tokenizer : BriefTokenizerProvider::TokenizerLocator([] {
        return std::optional<std::filesystem::path>();
      }));

  StudioComposition composition;
  composition.historyFile = locations.support / "history-v2.json";
  composition.draftFile = locations.support / "draft-v1.json";
  composition.referenceAssets = referenceAssets;
  composition.outputs = outputs;

  auto preferences = std::make_shared<DraftPreferencesServiceAdapter>(
      std::make_shared<MacPreferencesRepository>(composition.draftFile));
  auto history = std::make_shared<HistoryServiceAdapter>(std::make_shared<MacHistoryRepository>(composition.historyFile));
  auto confirmation = parts.transparencyConfirmation
                          ? parts.transparencyConfirmation
                          : MacResultUpscalingService::TransparencyConfirmation(
                                [](std::stop_token) { return MacResultUpscalingService::Confirmation::noWindow; });
  auto editAssets = std::make_shared<EditAssetServiceAdapter>(
      std::make_shared<MacEditAssetService>(LumoraImageIO::ReferenceAssetImporter(referenceAssets)));
  auto resultUpscaling = std::make_shared<ResultUpscalingServiceAdapter>(
      std::make_shared<MacResultUpscalingService>(upscaler, outputs, std::move(confirmation)));

  composition.services = std::make_shared<LumoraPresentation::StudioServices>(
      generation, parts.readiness ? parts.readiness : std::make_shared<UnavailableReadiness>(), preferences, history,
      parts.assistant ? parts.assistant : std::make_shared<UnavailableAssistant>(),
      parts.platform ? parts.platform : std::make_shared<UnavailablePlatformActions>(),
      std::make_shared<SystemStudioClock>(), std::make_shared<SystemStudioIDs>(), std::make_shared<SystemRandomSeeds>(),
      std::make_shared<DomainRequestFactory>(parts.castoraPacks), editAssets, resultUpscaling,
      BriefTokenizerProvider::briefTokenBudget, makeBriefTokenCounter(tokenizer));
  composition.store = LumoraPresentation::StudioStore::make(
      initialStudioDraft(), composition.services, main,
      parts.settings ? parts.settings : std::make_shared<LumoraPresentation::InMemoryUserSettings>());
  composition.generation = generation;
  composition.upscaler = upscaler;

  composition.modelSetup = makeNativeModelPackSetup(parts.nativePacks);
  composition.editPacksRoot = MacModelLibrary::directory(MacModelLibrary::Engine::castoraVude);
  composition.castoraSetup = packSetup(
      MacModelDownloadKind::castora,
      MacModelPackLocation::library(MacModelLibrary::Engine::castoraVude, std::string(castoraPackName)),
      parts.castoraPackInstaller
          ? parts.castoraPackInstaller(composition.editPacksRoot)
          : unavailableInstaller("The Classic pack installer is not available in this build."));
  composition.goodHighSetup = packSetup(
      MacModelDownloadKind::imageLane, MacModelPackLocation::library(MacModelLibrary::Engine::goodHigh, std::string()),
      parts.goodHighPackInstaller
          ? std::move(parts.goodHighPackInstaller)
          : unavailableInstaller("The Good and High pack installer is not available in this build."));
  composition.fluxSetup =
      packSetup(MacModelDownloadKind::flux, MacModelPackLocation::flux(),
                parts.fluxPackInstaller ? std::move(parts.fluxPackInstaller)
                                        : unavailableInstaller("The Fast pack installer is not available in this build."));
  return composition;
}

}  // namespace Lumora
