// The progress block, the result dock and the time estimate, each over a real store.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <cmath>
#include <fstream>
#include <limits>

#include "Lumora/GenerationStatusView.h"
#include "Lumora/LumoraApp.h"
#include "Lumora/ResultDock.h"
#include "Lumora/StudioNotifications.h"
#include "Lumora/StudioTimeEstimate.h"
#include "LumoraDomain/RuntimeTelemetry.h"
#include "ShellTesting.h"

namespace {

using LumoraDomain::GenerationRequest;
using LumoraDomain::RenderRecord;
using LumoraPresentation::GenerationProgress;
using LumoraPresentation::StudioGenerationState;
using LumoraPresentation::StudioJobID;

struct Store {
  std::unique_ptr<Lumora::LumoraApp> app;
  std::shared_ptr<LumoraPresentation::StudioStore> store;
  Store() {
    ShellTesting::application();
    app = std::make_unique<Lumora::LumoraApp>(ShellTesting::mainExecutor(), Lumora::StudioCompositionParts{},
                                              std::make_shared<ShellTesting::FakeVideoStore>());
    store = app->store();
    auto draft = store->draft();
    draft.imageEngine = LumoraDomain::ImageEngineKind::diri2;
    draft.standardControls.width = 1024;
    draft.standardControls.height = 768;
    draft.standardControls.steps = 8;
    store->setDraft(draft);
  }
  ~Store() { ShellTesting::settle(); }
};

GenerationProgress progress(std::string phase, std::optional<std::int64_t> completed, std::optional<std::int64_t> total) {
  GenerationProgress p;
  p.phase = std::move(phase);
  p.completedStep = completed;
  p.totalSteps = total;
  return p;
}

GenerationRequest request(std::int64_t w, std::int64_t h, std::int64_t steps, std::uint64_t seed,
                          LumoraDomain::OutputUpscaling upscaling = LumoraDomain::OutputUpscaling::none) {
  GenerationRequest::Fields fields;
  fields.visualBrief = "a lighthouse";
  fields.outputWidth = w;
  fields.outputHeight = h;
  fields.steps = steps;
  fields.seed = seed;
  fields.upscaling = upscaling;
  return GenerationRequest(fields);
}

RenderRecord record(GenerationRequest r, std::optional<LumoraDomain::RuntimeWarmth> warmth, std::string path = "/none") {
  RenderRecord rec;
  rec.id = LumoraDomain::RenderRecordID{Platform::UUID::random()};
  rec.outputAsset = LumoraDomain::OutputAssetReference{std::move(path)};
  rec.effectiveRequest = std::move(r);
  if (warmth) {
    LumoraDomain::RuntimeTelemetry telemetry;
    telemetry.model = *warmth;
    rec.telemetry = telemetry;
  }
  return rec;
}

TEST(GenerationStatus, PhaseStepsAndDetailFollowTheJob) {
  Store s;
  const StudioJobID job{Platform::UUID::random()};
  struct Case {
    StudioGenerationState state;
    std::string phase;
    std::optional<std::pair<std::int64_t, std::int64_t>> steps;
    bool cancelling;
  };
  const std::vector<Case> cases = {
      {StudioGenerationState::preparing(job), "Preparing picture", std::nullopt, false},
      {StudioGenerationState::running(job, progress("Denoising", 3, 8)), "Denoising", std::make_pair(3, 8), false},
      {StudioGenerationState::running(job, progress("Denoising", 8, 8)), "Denoising", std::nullopt, false},
      {StudioGenerationState::running(job, progress("Denoising", 0, 0)), "Denoising", std::nullopt, false},
      {StudioGenerationState::running(job, progress("Denoising", std::nullopt, 8)), "Denoising", std::nullopt, false},
      {StudioGenerationState::running(job, progress("Loading ~/Models/flux-klein4b/x.bin", 1, 4)),
       "Loading [Fast location]", std::make_pair(1, 4), false},
      {StudioGenerationState::cancelling(job, progress("Denoising", 3, 8)), "Stopping", std::make_pair(3, 8), true},
      {StudioGenerationState::idle(), "Working", std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    s.store->setGeneration(cases[i].state);
    const auto v = Lumora::generationStatusValues(*s.store);
    EXPECT_EQ(cases[i].phase, v.phase) << i;
    EXPECT_EQ(cases[i].steps, v.steps) << i;
    EXPECT_EQ(cases[i].cancelling, v.cancelling) << i;
    EXPECT_FALSE(v.detail.has_value()) << i;
  }
  s.store->setCapturedRequest(request(1024, 768, 8, 42));
  EXPECT_EQ("1024 × 768 px · 8 steps · Seed 42", Lumora::generationStatusValues(*s.store).detail);

  Lumora::GenerationStatusView view(s.store);
  s.store->setGeneration(StudioGenerationState::cancelling(job, std::nullopt));
  view.refresh();
  EXPECT_EQ("canvas-progress", view.objectName().toStdString());
  auto* cancel = view.findChild<QPushButton*>(QStringLiteral("cancel"));
  ASSERT_NE(nullptr, cancel);
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_EQ("Stopping", view.accessibleName().toStdString());
  EXPECT_EQ("1024 × 768 px · 8 steps · Seed 42", view.accessibleDescription().toStdString());
}

TEST(TimeEstimate, RangesRoundUpAndKeepFirstAndRepeatApart) {
  using E = Lumora::StudioTimeEstimate;
  EXPECT_EQ("~7s first", E::estimateText({6.2}, {}));
  EXPECT_EQ("~13 to 15s first · ~4s repeat", E::estimateText({12.2, 14.9}, {3.1}));
  EXPECT_EQ("~4s repeat", E::estimateText({}, {3.1, 3.9}));
  EXPECT_FALSE(E::estimateText({}, {}).has_value());
}

TEST(TimeEstimate, OnlyMatchingUnderivedRecordsWithGoodDurationsCount) {
  Store s;
  auto cold = record(request(1024, 768, 12, 1), LumoraDomain::RuntimeWarmth::cold);
  auto warm = record(request(1024, 768, 12, 2), LumoraDomain::RuntimeWarmth::warm);
  auto otherSize = record(request(512, 512, 12, 3), std::nullopt);
  auto upscaled = record(request(1024, 768, 12, 4, LumoraDomain::OutputUpscaling::realESRGAN2x), std::nullopt);
  auto derived = record(request(1024, 768, 12, 5), std::nullopt);
  derived.derivation = LumoraDomain::ImageDerivation{};
  auto nan = record(request(1024, 768, 12, 6), std::nullopt);
  s.store->setHistory({cold, warm, otherSize, upscaled, derived, nan});
  s.store->acceptanceToHistoryDurations = {{cold.id, 12.2},     {warm.id, 3.1},    {otherSize.id, 1.0},
                                           {upscaled.id, 1.0},  {derived.id, 1.0}, {nan.id, std::nan("")}};
  EXPECT_EQ("~13s first · ~4s repeat", Lumora::StudioTimeEstimate::caption(*s.store));
  auto draft = s.store->draft();
  draft.standardControls.width = 1280;  // the Standard engine always runs 12 steps
  s.store->setDraft(draft);
  EXPECT_FALSE(Lumora::StudioTimeEstimate::caption(*s.store).has_value());
}

TEST(ResultDock, ActionsFollowTheSelectionAndTheJob) {
  Store s;
  const auto picture = std::filesystem::temp_directory_path() / "dock-picture.png";
  { std::ofstream(picture) << "png"; }
  auto withPicture = record(request(1024, 768, 8, 1), std::nullopt, picture.string());
  auto missing = record(request(1024, 768, 8, 2), std::nullopt, "/nonexistent/render.png");
  s.store->setHistory({withPicture, missing});
  s.store->setSelectedRenderID(withPicture.id);
  Lumora::ResultDock dock(s.store);
  dock.refresh();
  auto* animate = dock.findChild<QPushButton*>(QStringLiteral("animate-in-video"));
  auto* save = dock.findChild<QPushButton*>(QStringLiteral("export-result"));
  ASSERT_TRUE(animate && save);
  for (const char* name : {"result-bar", "restore-result-settings", "upscale-result", "result-more"}) {
    EXPECT_NE(nullptr, dock.findChild<QWidget*>(QString::fromLatin1(name))) << name;
  }
  for (const char* name : {"copy-result", "show-in-finder", "make-another", "delete-result"}) {
    EXPECT_NE(nullptr, dock.findChild<QAction*>(QString::fromLatin1(name))) << name;
  }
  EXPECT_TRUE(animate->isEnabled());
  EXPECT_EQ("Open Video with this picture as its first frame", animate->toolTip().toStdString());
  EXPECT_EQ("Use image as first video frame", animate->accessibleName().toStdString());

  QSignalSpy posted(&Lumora::StudioNotifications::defaultCenter(), &Lumora::StudioNotifications::posted);
  animate->click();
  animate->click();
  ASSERT_EQ(2, posted.count());
  EXPECT_NE(posted[0][1].toMap().value("handoffID"), posted[1][1].toMap().value("handoffID"));
  EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString(picture.string())), posted[0][1].toMap().value("url").toUrl());

  s.store->setGeneration(StudioGenerationState::preparing(StudioJobID{Platform::UUID::random()}));
  dock.refresh();
  EXPECT_FALSE(animate->isEnabled());
  EXPECT_EQ("Wait for the current image", animate->toolTip().toStdString());

  s.store->setGeneration(StudioGenerationState::idle());
  s.store->setSelectedRenderID(missing.id);
  dock.refresh();
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ("The saved picture is unavailable at /nonexistent/render.png", save->toolTip().toStdString());

  s.store->setGeneration(StudioGenerationState::completed(missing.id));
  dock.findChild<QAction*>(QStringLiteral("make-another"))->trigger();
  EXPECT_FALSE(s.store->selectedRenderID().has_value());
  EXPECT_EQ(StudioGenerationState::idle(), s.store->generation());
  std::filesystem::remove(picture);
}

}  // namespace
