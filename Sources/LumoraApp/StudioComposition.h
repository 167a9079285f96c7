#pragma once
// The one place that builds the picture studio's object graph: storage locations, the generation
// router over the picture lanes, the repositories, the edit asset and result upscaling services,
// the small system services and the store. Called once, on the main executor, at start-up.
//
// Parts that belong to other components of the application (the lanes, readiness probing, the
// platform actions, the prompt assistant, the installed edit pack's admission, the upscaling
// model, the pack installers of the edit, Good/High and Fast lanes) arrive through `StudioCompositionParts`; whatever is not supplied
// is a stand-in that refuses with a sentence naming what is missing, never a silent success.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "LumoraApp/BriefTokenizerProvider.h"
#include "LumoraApp/MacModelPackSetup.h"
#include "LumoraApp/MacResultUpscalingService.h"
#include "LumoraApp/MacRoutedGenerationService.h"
#include "LumoraApp/MacSharedUpscaler.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraApp/NativeModelPackLocator.h"
#include "LumoraDomain/EngineRoutes.h"
#include "LumoraPresentation/StudioServices.h"
#include "LumoraPresentation/StudioStore.h"
#include "LumoraPresentation/UserSettings.h"

namespace Lumora {

class SystemStudioClock final : public LumoraPresentation::StudioClock {
 public:
  Platform::Date now() const override;
};

class SystemStudioIDs final : public LumoraPresentation::StudioUUIDGenerator {
 public:
  Platform::UUID makeUUID() override;
};

// Eight bytes of the system's cryptographically secure random source.
class SystemRandomSeeds final : public LumoraPresentation::StudioRandomSeedGenerator {
 public:
  std::uint64_t nextSeed() override;
};

// What the installed edit pack's locator says about the pack on disk.
struct CastoraPackAdmission {
  struct Admitted {
    LumoraDomain::CastoraVudePackIdentity identity;
    std::filesystem::path packRoot;
  };
  struct Rejected {
    std::string reason;
  };
  struct NotInstalled {};
  std::variant<Admitted, Rejected, NotInstalled> value = NotInstalled{};
};
using CastoraPackLocator = std::function<CastoraPackAdmission()>;

// The installed edit pack is present but its manifest does not match; `what()` is the reason.
class CastoraPackError : public LumoraCore::Error {
 public:
  enum class Kind { installedManifestMismatch };
  static CastoraPackError installedManifestMismatch(std::string reason) { return CastoraPackError(std::move(reason)); }
  Kind kind() const { return Kind::installedManifestMismatch; }

 private:
  explicit CastoraPackError(std::string reason) : Error(std::move(reason)) {}
};

class DomainRequestFactory final : public LumoraPresentation::GenerationRequestFactory {
 public:
  static constexpr double defaultReferenceStrength = 0.6;
  static constexpr std::int64_t defaultSide = 1024;

  // `castoraPacks` is asked only for a Classic draft; it may be null (nothing installed).
  explicit DomainRequestFactory(CastoraPackLocator castoraPacks) : castoraPacks_(std::move(castoraPacks)) {}

  LumoraDomain::GenerationRequest makeRequest(const LumoraDomain::GenerationDraft& draft,
                                              const LumoraDomain::ModelReadinessReport& readiness,
                                              std::uint64_t seed) override;
  LumoraDomain::GenerationDraft makeDraft(const LumoraDomain::GenerationRequest& request) override;

 private:
  CastoraPackLocator castoraPacks_;
};

// The draft the store shows until the stored one has loaded.
LumoraDomain::GenerationDraft initialStudioDraft();

// The pack the Classic (edit) pack setup installs, in the edit lane's library folder.
inline constexpr std::string_view castoraPackName = "castora-turbo-realaesthetics-060";

// Makes the edit pack installer for the edit packs root it installs into.
using CastoraPackInstallerFactory = std::function<ModelPackInstaller(const std::filesystem::path& packsRoot)>;

struct StudioCompositionParts {
  // The picture lanes; any left null is the lane's unavailable stand-in.
  MacRoutedGenerationService::Lanes lanes;
  std::shared_ptr<LumoraPresentation::ReadinessService> readiness;
  std::shared_ptr<LumoraPresentation::PlatformActionsService> platform;
  std::shared_ptr<LumoraPresentation::AssistantService> assistant;
  CastoraPackLocator castoraPacks;
  // Where the Standard pack's upscaling model and tokenizer lie; none while not installed.
  MacSharedUpscaler::ModelLocator upscalerModel;
  BriefTokenizerProvider::TokenizerLocator tokenizer;
  // Shows the transparency sheet of result upscaling; absent answers `noWindow`.
  MacResultUpscalingService::TransparencyConfirmation transparencyConfirmation;
  // The user defaults; an in-memory store when absent.
  std::shared_ptr<LumoraPresentation::UserSettings> settings;
  // Storage folders; the user's when absent.
  std::optional<MacStorageLocations> locations;
  // The Standard pack's locator (its bundled manifest and store); none makes every Standard
  // install fail with the missing-manifest error.
  std::optional<NativeModelPackLocator> nativePacks;
  // The installers of the edit, Good/High and Fast packs; absent ones refuse every install with a
  // sentence naming the missing installer. The Good/High installer knows its own target root.
  CastoraPackInstallerFactory castoraPackInstaller;
  ModelPackInstaller goodHighPackInstaller;
  ModelPackInstaller fluxPackInstaller;
};

struct StudioComposition {
  std::shared_ptr<LumoraPresentation::StudioStore> store;
  // The setups of the Standard, edit (Classic), Good/High and Fast model packs.
  MacModelPackSetup modelSetup;
  MacModelPackSetup castoraSetup;
  MacModelPackSetup goodHighSetup;
  MacModelPackSetup fluxSetup;
  std::shared_ptr<MacRoutedGenerationService> generation;
  // Kept for the application's wiring: the bundle the store was built over, and the one shared
  // upscaler of the edit lane and result upscaling.
  std::shared_ptr<LumoraPresentation::StudioServices> services;
  std::shared_ptr<MacSharedUpscaler> upscaler;
  std::filesystem::path historyFile;
  std::filesystem::path draftFile;
  std::filesystem::path referenceAssets;
  std::filesystem::path outputs;
  // The edit lane's library folder, where the edit pack installer installs.
  std::filesystem::path editPacksRoot;
};

// Builds everything; touches nothing on disk. `main` must not be null.
StudioComposition makeStudioComposition(std::shared_ptr<LumoraCore::MainExecutor> main,
                                        StudioCompositionParts parts = {});

}  // namespace Lumora
