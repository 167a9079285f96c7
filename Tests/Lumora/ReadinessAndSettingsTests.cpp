// The readiness sheet's title and problem line, the settings window's checks and the model-work
// availability check the application gives the store.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "Lumora/LumoraApp.h"
#include "Lumora/LumoraSettingsView.h"
#include "Lumora/ReadinessSetupView.h"
#include "ShellTesting.h"

namespace {

using LumoraDomain::ReadinessFinding;
using LumoraDomain::ReadinessFindingStatus;

ReadinessFinding finding(ReadinessFindingStatus status, std::string detail) {
  ReadinessFinding f;
  f.status = status;
  f.detail = std::move(detail);
  return f;
}

struct App {
  std::shared_ptr<ShellTesting::FakeVideoStore> video = std::make_shared<ShellTesting::FakeVideoStore>();
  std::unique_ptr<Lumora::LumoraApp> app;
  App() {
    ShellTesting::application();
    app = std::make_unique<Lumora::LumoraApp>(ShellTesting::mainExecutor(), Lumora::StudioCompositionParts{}, video);
  }
  ~App() { ShellTesting::settle(); }
};

TEST(ReadinessSetup, TheProblemIsTheFirstMissingIncompatibleOrInsufficientFinding) {
  LumoraDomain::ModelReadinessReport report;
  report.findings = {finding(ReadinessFindingStatus::available, "fine"), finding(ReadinessFindingStatus::unknown, "?"),
                     finding(ReadinessFindingStatus::missing, "A"), finding(ReadinessFindingStatus::insufficient, "B")};
  ASSERT_TRUE(Lumora::readinessProblem(report).has_value());
  EXPECT_EQ("A", Lumora::readinessProblem(report)->detail);
  report.findings.resize(2);
  EXPECT_FALSE(Lumora::readinessProblem(report).has_value());
}

TEST(ReadinessSetup, TheTitleNamesTheDraftsModelChoice) {
  LumoraDomain::ModelReadinessReport notReady;
  notReady.findings = {finding(ReadinessFindingStatus::missing, "x")};
  LumoraDomain::GenerationDraft draft;
  struct Case {
    LumoraDomain::ImageEngineKind engine;
    LumoraDomain::GoodHighMode mode;
    LumoraDomain::EditMode edit;
    const char* title;
  };
  using K = LumoraDomain::ImageEngineKind;
  using M = LumoraDomain::GoodHighMode;
  using E = LumoraDomain::EditMode;
  for (const Case& c : {Case{K::fluxKlein4B, M::turbo, E::none, "Fast"}, Case{K::goodHigh, M::turbo, E::none, "Good"},
                        Case{K::goodHigh, M::full, E::none, "High"}, Case{K::castoraVude, M::turbo, E::none, "Classic"},
                        Case{K::diri2, M::turbo, E::none, "Standard"},
                        Case{K::diri2, M::turbo, E::fullPicture, "Cloud (saved)"}}) {
    draft.imageEngine = c.engine;
    draft.goodHighMode = c.mode;
    draft.editMode = c.edit;
    EXPECT_EQ(c.title, Lumora::readinessTitle(notReady, draft));
  }
}

TEST(ReadinessSetup, TheSheetShowsTheRedactedDetailAndItsControls) {
  App a;
  LumoraDomain::ModelReadinessReport report;
  report.findings = {finding(ReadinessFindingStatus::missing, "No weights in ~/Models/flux-klein4b/w.bin")};
  Lumora::ReadinessSetupView sheet(a.app->store(), report, *a.app, false);
  EXPECT_EQ(520, sheet.width());
  for (const char* name : {"model-pack-install", "model-pack-install-import", "model-pack-install-remove",
                           "model-pack-install-status", "model-pack-check", "model-pack-done"}) {
    EXPECT_NE(nullptr, sheet.findChild<QWidget*>(QString::fromLatin1(name))) << name;
  }
  auto* detail = sheet.findChild<QLabel*>(QStringLiteral("model-setup-detail"));
  ASSERT_NE(nullptr, detail);
  EXPECT_EQ("No weights in [Fast location]", detail->text().toStdString());
  sheet.show();
  sheet.findChild<QPushButton*>(QStringLiteral("model-pack-check"))->click();
  EXPECT_TRUE(sheet.isVisible());
  sheet.findChild<QPushButton*>(QStringLiteral("model-pack-done"))->click();
  EXPECT_FALSE(sheet.isVisible());
}

TEST(SettingsWindow, RefreshesOnlyWhileTheStudioIsIdle) {
  App a;
  Lumora::LumoraSettingsView settings(*a.app);
  // While the stored draft and history load, picture work (and so the check) waits.
  EXPECT_FALSE(settings.canCheckPacks());
  LumoraCore::spawn(ShellTesting::mainExecutor(), a.app->store()->loadStorageIfNeeded());
  ASSERT_TRUE(ShellTesting::waitUntil([&] { return a.app->store()->storageIsLoaded(); }));
  ASSERT_TRUE(ShellTesting::waitUntil([&] { return !a.app->store()->imageWorkUnavailableReason(); }))
      << a.app->store()->imageWorkUnavailableReason().value_or("");
  EXPECT_TRUE(settings.canCheckPacks());
  settings.show();
  ShellTesting::settle();
  EXPECT_EQ(1, settings.refreshCount());
  settings.hide();
  a.video->checkingFlag = true;
  EXPECT_FALSE(settings.canCheckPacks());
  EXPECT_TRUE(settings.picturePackBusy());
  settings.show();
  ShellTesting::settle();
  EXPECT_EQ(1, settings.refreshCount());
  settings.hide();
  a.video->checkingFlag = false;
  a.app->store()->setGeneration(
      LumoraPresentation::StudioGenerationState::preparing(LumoraPresentation::StudioJobID{Platform::UUID::random()}));
  EXPECT_FALSE(settings.canCheckPacks());
}

TEST(ModelWorkAvailability, ReasonsComeInTheirOrder) {
  App a;
  EXPECT_FALSE(a.app->modelWorkAvailability().has_value());
  a.app->goodHighSetup().folderPicker.panel = std::filesystem::path("/tmp");
  EXPECT_EQ("A model pack folder is open", a.app->modelWorkAvailability());
  a.video->checkingFlag = true;
  EXPECT_EQ("Models are being prepared", a.app->modelWorkAvailability());
  a.video->retirement = "The video engine did not stop.";
  EXPECT_EQ("The video engine did not stop.", a.app->modelWorkAvailability());
  EXPECT_EQ(a.app->modelWorkAvailability(), a.app->store()->modelWorkUnavailableReason());
}

}  // namespace
