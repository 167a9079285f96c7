// The composition root's wiring and the small services it defines, and the adapters that carry
// the application's services into the studio.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "AppTesting.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackManifest.h"
#include "LumoraApp/StudioComposition.h"
#include "LumoraApp/StudioServiceAdapters.h"
#include "LumoraCore/Executor.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/ModeControls.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using LumoraCore::Async;
using LumoraDomain::GenerationRequest;
using LumoraDomain::ImageEngineKind;

template <class T>
std::variant<T, std::string> await(const std::shared_ptr<LumoraCore::ManualMainExecutor>& main, Async<T> operation) {
  std::variant<T, std::string> result = std::string("(not finished)");
  LumoraCore::spawn(main, [](Async<T> operation, std::variant<T, std::string>* result) -> Async<void> {
    try {
      *result = co_await std::move(operation);
    } catch (const std::exception& e) {
      *result = std::string(e.what());
    }
  }(std::move(operation), &result));
  main->runUntilIdle();
  return result;
}

Async<bool> done(Async<void> operation) {
  co_await std::move(operation);
  co_return true;
}

struct Composed {
  std::shared_ptr<LumoraCore::ManualMainExecutor> main = std::make_shared<LumoraCore::ManualMainExecutor>();
  Lumora::StudioComposition composition;
  explicit Composed(Lumora::StudioCompositionParts parts = {}) {
    composition = Lumora::makeStudioComposition(main, std::move(parts));
  }
};

TEST(StudioComposition, WiresTheFilesFoldersAndSharedServices) {
  Composed c;
  const auto& k = c.composition;
  const Lumora::MacStorageLocations locations;
  EXPECT_EQ(locations.support / "history-v2.json", k.historyFile);
  EXPECT_EQ(locations.support / "draft-v1.json", k.draftFile);
  EXPECT_EQ(locations.support / "ReferenceAssets", k.referenceAssets);

  auto history = std::dynamic_pointer_cast<Lumora::HistoryServiceAdapter>(k.services->history);
  ASSERT_TRUE(history);
  EXPECT_EQ(k.historyFile, history->repository()->url());
  auto preferences = std::dynamic_pointer_cast<Lumora::DraftPreferencesServiceAdapter>(k.services->preferences);
  ASSERT_TRUE(preferences);
  EXPECT_EQ(k.draftFile, preferences->repository()->url());
  auto assets = std::dynamic_pointer_cast<Lumora::EditAssetServiceAdapter>(k.services->editAssets);
  ASSERT_TRUE(assets);
  EXPECT_EQ(k.referenceAssets, assets->service()->importer().directory());
  auto upscaling = std::dynamic_pointer_cast<Lumora::ResultUpscalingServiceAdapter>(k.services->resultUpscaling);
  ASSERT_TRUE(upscaling);
  EXPECT_EQ(locations.outputs, upscaling->service()->outputDirectory());

  // The bundle's generation service is the router the application keeps for quitting.
  EXPECT_EQ(std::static_pointer_cast<LumoraPresentation::GenerationService>(k.generation), k.services->generation);
  EXPECT_EQ(locations.outputs, k.generation->lanes().standard->outputDirectory());
  EXPECT_EQ(std::optional<std::int64_t>(541), k.services->briefTokenBudget);
  // No tokenizer installed: no count, so no warning.
  ASSERT_TRUE(k.services->briefTokenCounter);
  EXPECT_EQ(std::nullopt, (*k.services->briefTokenCounter)("a lighthouse"));
}

TEST(StudioComposition, BuildsTheGraphWithoutTouchingTheDisk) {
  Lumora::StudioCompositionParts parts;
  Lumora::MacStorageLocations locations;
  const auto root = fs::path(std::getenv("HOME")) / ("untouched-" + Platform::UUID::random().uuidString());
  locations.support = root / "support";
  locations.outputs = root / "outputs";
  parts.locations = locations;
  Composed c(std::move(parts));
  EXPECT_EQ(locations.support / "history-v2.json", c.composition.historyFile);
  EXPECT_EQ(locations.outputs, c.composition.generation->lanes().standard->outputDirectory());
  EXPECT_FALSE(fs::exists(root));
}

// Points HOME at a fresh folder for one scope.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    ::setenv("HOME", folder_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) ::setenv("HOME", previous_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  const fs::path& path() const { return folder_.path(); }

 private:
  TestSupport::TemporaryDirectory folder_{"composition-home"};
  std::optional<std::string> previous_;
};

std::string installFailure(const Lumora::MacModelPackSetup& setup, const fs::path& source) {
  try {
    setup.operation->installer(source, [](std::uint64_t, std::uint64_t, const std::string&) {}, {});
    return "(installed)";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(StudioComposition, BuildsTheFourPackSetupsWithTheirInstallers) {
  ScopedHome home;
  using Lumora::MacModelDownloadKind;
  using Lumora::MacModelPackLocation;
  using Engine = Lumora::MacModelLibrary::Engine;
  Lumora::StudioCompositionParts parts;
  Lumora::MacStorageLocations locations;
  locations.support = home.path() / "support";
  locations.outputs = home.path() / "outputs";
  parts.locations = locations;
  std::vector<std::string> installs;
  std::optional<fs::path> editRoot;
  parts.castoraPackInstaller = [&](const fs::path& root) -> Lumora::ModelPackInstaller {
    editRoot = root;
    return [&installs, root](const fs::path& source, const Lumora::ModelPackInstallProgress&, std::stop_token) {
      installs.push_back("edit " + source.string() + " into " + root.string());
      return std::vector<std::string>{};
    };
  };
  parts.goodHighPackInstaller = [&](const fs::path& source, const Lumora::ModelPackInstallProgress&, std::stop_token) {
    installs.push_back("goodHigh " + source.string());
    return std::vector<std::string>{"a clean-up failure"};
  };
  parts.fluxPackInstaller = [&](const fs::path& source, const Lumora::ModelPackInstallProgress&, std::stop_token) {
    installs.push_back("flux " + source.string());
    return std::vector<std::string>{};
  };
  Composed c(std::move(parts));
  auto& k = c.composition;
  // Composing creates nothing, not even the model library.
  EXPECT_TRUE(fs::is_empty(home.path()));

  const auto editPacks = Lumora::MacModelLibrary::directory(Engine::castoraVude);
  EXPECT_EQ(home.path() / "Models", editPacks.parent_path());
  EXPECT_EQ(editPacks, k.editPacksRoot);
  EXPECT_EQ(std::optional(editPacks), editRoot);

  struct Expected {
    std::string name;
    const Lumora::MacModelPackSetup* setup;
    MacModelDownloadKind kind;
    MacModelPackLocation location;
  };
  const std::vector<Expected> expected = {
      {"standard", &k.modelSetup, MacModelDownloadKind::standard,
       MacModelPackLocation::library(Engine::diri2, "2026-09-14-varerara-merge")},
      {"edit", &k.castoraSetup, MacModelDownloadKind::castora,
       MacModelPackLocation::library(Engine::castoraVude, "castora-turbo-realaesthetics-060")},
      {"goodHigh", &k.goodHighSetup, MacModelDownloadKind::imageLane, MacModelPackLocation::library(Engine::goodHigh, "")},
      {"flux", &k.fluxSetup, MacModelDownloadKind::flux, MacModelPackLocation::flux()},
  };
  const fs::path picked = home.path() / "picked";
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(e.setup->operation);
    EXPECT_EQ(e.kind, e.setup->operation->kind);
    EXPECT_EQ(e.location, e.setup->operation->location);
    EXPECT_FALSE(e.setup->folderPicker.panel);
    ASSERT_TRUE(e.setup->packSource);
    if (e.name != "standard") {
      EXPECT_EQ(picked, e.setup->packSource(picked));  // the picked folder is the source
    }
  }

  // Each setup installs through its own lane's installer.
  EXPECT_EQ(std::vector<std::string>{}, k.castoraSetup.operation->installer(picked, {}, {}));
  EXPECT_EQ(std::vector<std::string>{"a clean-up failure"}, k.goodHighSetup.operation->installer(picked, {}, {}));
  EXPECT_EQ(std::vector<std::string>{}, k.fluxSetup.operation->installer(picked, {}, {}));
  EXPECT_EQ((std::vector<std::string>{"edit " + picked.string() + " into " + editPacks.string(),
                                      "goodHigh " + picked.string(), "flux " + picked.string()}),
            installs);
  // Without the Standard pack's locator there is no expected manifest to install against.
  EXPECT_EQ(std::string(Lumora::NativeModelPackError::missingFile(
                            std::string(Lumora::NativeModelPackManifest::fileName)).what()),
            installFailure(k.modelSetup, picked));
  EXPECT_FALSE(fs::exists(home.path() / "Models"));
}

TEST(StudioComposition, StartsFromTheInitialDraft) {
  Composed c;
  const auto draft = c.composition.store->draft();
  EXPECT_EQ(Lumora::initialStudioDraft(), draft);
  EXPECT_TRUE(draft.visualBrief.empty());
  EXPECT_EQ(ImageEngineKind::goodHigh, draft.imageEngine);
  EXPECT_EQ(LumoraDomain::SeedMode::randomEachTime(), draft.seedMode);
  EXPECT_EQ(LumoraDomain::EditMode::none, draft.editMode);
  EXPECT_EQ(0.6, draft.referenceStrength);
  EXPECT_EQ(LumoraDomain::GoodHighMode::turbo, draft.goodHighMode);
  EXPECT_EQ(1.0f, draft.goodHighGuidance);
  EXPECT_EQ(LumoraDomain::defaultModeControls(ImageEngineKind::fluxKlein4B), draft.fluxControls);
}

TEST(StudioComposition, UnbuiltPartsRefuseWithASentence) {
  Composed c;
  const auto& services = *c.composition.services;
  auto readiness = await(c.main, services.readiness->readiness(Lumora::initialStudioDraft()));
  ASSERT_TRUE(std::holds_alternative<LumoraPresentation::StudioReadiness>(readiness));
  EXPECT_EQ(LumoraPresentation::StudioReadiness::unsupported("Model readiness cannot be checked in this build."),
            std::get<LumoraPresentation::StudioReadiness>(readiness));
  EXPECT_EQ(std::string("The prompt assistant is not available in this build."),
            std::get<std::string>(await(c.main, services.assistant->refineBrief(Lumora::initialStudioDraft()))));
  EXPECT_EQ(std::string("This action is not available in this build."),
            std::get<std::string>(await(c.main, done(services.platform->perform({LumoraPresentation::PlatformOperation::Kind::copy, std::nullopt}, std::nullopt)))));
  EXPECT_EQ(std::optional<std::string>(std::string(Lumora::MacResultUpscalingService::installModelSentence)),
            services.resultUpscaling->unavailableReason());

  const auto& k = c.composition;
  const fs::path source = fs::path(std::getenv("HOME")) / "picked";
  EXPECT_EQ("The Classic pack installer is not available in this build.", installFailure(k.castoraSetup, source));
  EXPECT_EQ("The Good and High pack installer is not available in this build.",
            installFailure(k.goodHighSetup, source));
  EXPECT_EQ("The Fast pack installer is not available in this build.", installFailure(k.fluxSetup, source));
}

TEST(StudioComposition, SystemServicesGiveFreshValues) {
  Lumora::SystemStudioIDs ids;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen.insert(ids.makeUUID().uuidString()).second);
  Lumora::SystemRandomSeeds seeds;
  std::set<std::uint64_t> values;
  for (int i = 0; i < 64; ++i) values.insert(seeds.nextSeed());
  EXPECT_GT(values.size(), 60u);  // 64 draws of 2^64 values: a repeat means a broken source
}

TEST(DomainRequestFactory, AClassicDraftNeedsItsInstalledPack) {
  struct Case {
    std::string name;
    Lumora::CastoraPackLocator locator;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no locator", nullptr, "Classic is not ready. Install the Classic model pack in Setup."},
      {"not installed", [] { return Lumora::CastoraPackAdmission{}; },
       "Classic is not ready. Install the Classic model pack in Setup."},
      {"rejected", [] { return Lumora::CastoraPackAdmission{Lumora::CastoraPackAdmission::Rejected{"manifest differs"}}; },
       "manifest differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lumora::DomainRequestFactory factory(c.locator);
    auto draft = Lumora::initialStudioDraft();
    draft.visualBrief = "a lighthouse";
    draft.imageEngine = ImageEngineKind::castoraVude;
    try {
      factory.makeRequest(draft, LumoraDomain::ModelReadinessReport{}, 7);
      ADD_FAILURE() << "made a request";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.failure, e.what());
    }
  }
}

TEST(DomainRequestFactory, RestoresADraftFromARequest) {
  Lumora::DomainRequestFactory factory(nullptr);
  GenerationRequest::Fields f;
  f.visualBrief = "expanded lighthouse";
  f.sourceBrief = "lighthouse";
  f.steps = 12;
  f.seed = 99;
  f.route = LumoraDomain::Diri2Route::standard;
  auto draft = factory.makeDraft(GenerationRequest(f));
  EXPECT_EQ(ImageEngineKind::diri2, draft.imageEngine);
  EXPECT_EQ((LumoraDomain::ModeControls{1024, 1024, 12, LumoraDomain::OutputUpscaling::none}), draft.standardControls);
  EXPECT_EQ("lighthouse", draft.visualBrief);
  EXPECT_EQ(std::optional<std::string>("expanded lighthouse"), draft.effectiveBrief);
  EXPECT_EQ(LumoraDomain::SeedMode::fixed(99), draft.seedMode);
  EXPECT_EQ(0.6, draft.referenceStrength);
  EXPECT_EQ(LumoraDomain::defaultModeControls(ImageEngineKind::goodHigh), draft.goodHighControls);

  const auto pin = LumoraDomain::FluxCheckpoint::shipped();
  const auto route = LumoraDomain::FluxKlein4BRoute::make({pin.baseRevision, pin.clearRevision}, 768, 512, pin.steps,
                                                          pin.guidanceScale);
  f.sourceBrief.reset();
  f.referenceStrength = 0.3;
  f.route = route;
  draft = factory.makeDraft(GenerationRequest(f));
  EXPECT_EQ(ImageEngineKind::fluxKlein4B, draft.imageEngine);
  EXPECT_EQ(std::optional(route), draft.restoredFluxRoute);
  EXPECT_EQ(768, draft.fluxControls.width);
  EXPECT_EQ(512, draft.fluxControls.height);
  EXPECT_EQ(route.steps, draft.fluxControls.steps);
  EXPECT_EQ(std::nullopt, draft.effectiveBrief);
  EXPECT_EQ(0.3, draft.referenceStrength);
}

TEST(StudioServiceAdapters, CarryHistoryDeletionsBothWaysThroughTheRepository) {
  auto main = std::make_shared<LumoraCore::ManualMainExecutor>();
  const auto support = fs::path(std::getenv("HOME")) / "support";
  const auto pictures = fs::path(std::getenv("HOME")) / "pictures";
  fs::create_directories(pictures);
  Lumora::HistoryServiceAdapter history(std::make_shared<Lumora::MacHistoryRepository>(support / "history-v2.json"));
  const auto picture = pictures / "render-a.png";
  std::ofstream(picture) << AppTesting::pngBytes(4, 4);
  const auto record = AppTesting::record(picture.string(), 10);

  ASSERT_TRUE(std::get<bool>(await(main, done(history.save(record)))));
  auto loaded = std::get<std::vector<LumoraDomain::RenderRecord>>(await(main, history.loadHistory()));
  ASSERT_EQ(1u, loaded.size());
  auto deletion = std::get<LumoraPresentation::HistoryDeletion>(await(main, history.deleteRecord(record)));
  ASSERT_TRUE(deletion.recoveryReference());
  EXPECT_FALSE(fs::exists(picture));
  EXPECT_TRUE(fs::exists(*deletion.recoveryReference()));
  ASSERT_TRUE(std::get<bool>(await(main, done(history.restore(deletion)))));
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_EQ(1u, std::get<std::vector<LumoraDomain::RenderRecord>>(await(main, history.loadHistory())).size());

  // A damaged history file reaches the store as the repository's refusal.
  std::ofstream(support / "history-v2.json") << "{";
  EXPECT_TRUE(std::holds_alternative<std::string>(await(main, history.loadHistory())));
}

TEST(StudioServiceAdapters, TheHostedEditLaneRefusesEveryJob) {
  auto main = std::make_shared<LumoraCore::ManualMainExecutor>();
  Lumora::HostedEditGenerationService hosted;
  EXPECT_EQ(std::string("Cloud Beta is not available yet."),
            std::get<std::string>(await(main, hosted.generate(LumoraPresentation::StudioJobID{Platform::UUID::random()},
                                                              GenerationRequest(GenerationRequest::Fields{})))));
}

}  // namespace
