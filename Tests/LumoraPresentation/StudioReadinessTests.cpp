#include <gtest/gtest.h>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

LumoraDomain::ModelReadinessReport reportWithMemory(std::uint64_t bytes) {
  LumoraDomain::ModelReadinessReport report;
  report.requiredMemoryBytes = bytes;
  return report;
}

}  // namespace

TEST(StudioReadiness, SelectionIgnoresDescriptionSeedStepsAndUpscaling) {
  GenerationDraft base;
  base.standardControls = {1024, 1024, 20, LumoraDomain::OutputUpscaling::none};
  const DraftReadinessSelection reference(base);
  struct Case {
    const char* name;
    std::function<void(GenerationDraft&)> edit;
    bool same;
  };
  const Case cases[] = {
      {"description", [](GenerationDraft& d) { d.visualBrief = "a red fox"; }, true},
      {"effective description", [](GenerationDraft& d) { d.effectiveBrief = "a red fox, dusk"; }, true},
      {"fixed seed", [](GenerationDraft& d) { d.seedMode = LumoraDomain::SeedMode::fixed(7); }, true},
      {"steps", [](GenerationDraft& d) { d.standardControls.steps = 30; }, true},
      {"upscaling", [](GenerationDraft& d) { d.standardControls.upscaling = LumoraDomain::OutputUpscaling::realESRGAN2x; }, true},
      {"width", [](GenerationDraft& d) { d.standardControls.width = 768; }, false},
      {"engine", [](GenerationDraft& d) { d.imageEngine = LumoraDomain::ImageEngineKind::goodHigh; }, false},
      {"edit source", [](GenerationDraft& d) { d.editSource = asset("SRC"); }, false},
      {"other engine's size", [](GenerationDraft& d) { d.goodHighControls.width = 512; }, false},
      {"transparency", [](GenerationDraft& d) { d.transparentBackground = true; }, false},
  };
  for (const auto& c : cases) {
    GenerationDraft edited = base;
    c.edit(edited);
    EXPECT_EQ(DraftReadinessSelection(edited) == reference, c.same) << c.name;
  }
}

TEST(StudioReadiness, OnlyTheLatestProbePublishes) {
  StudioHarness h;
  h.load();
  h.readiness->immediate.reset();
  h.readiness->pending.clear();
  h.run(h.store->probeReadiness());
  h.run(h.store->probeReadiness());
  ASSERT_EQ(h.readiness->pending.size(), 2u);
  h.readiness->answer(1, StudioReadiness::ready(reportWithMemory(2)));
  h.drain();
  EXPECT_EQ(h.store->readiness(), StudioReadiness::ready(reportWithMemory(2)));
  h.readiness->answer(0, StudioReadiness::ready(reportWithMemory(1)));
  h.drain();
  EXPECT_EQ(h.store->readiness(), StudioReadiness::ready(reportWithMemory(2))) << "the older answer arrived last";
}

TEST(StudioReadiness, DraftChangesDuringAProbeKeepOrDropItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(GenerationDraft&)> edit;
    bool published;
  };
  const Case cases[] = {
      {"prompt", [](GenerationDraft& d) { d.visualBrief = "changed"; }, true},
      {"seed", [](GenerationDraft& d) { d.seedMode = LumoraDomain::SeedMode::fixed(3); }, true},
      {"engine", [](GenerationDraft& d) { d.imageEngine = LumoraDomain::ImageEngineKind::goodHigh; }, false},
      {"size", [](GenerationDraft& d) { d.activeControls().height = 640; }, false},
      {"edit source", [](GenerationDraft& d) { d.editSource = asset("NEW"); }, false},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.load();
    h.readiness->immediate.reset();
    h.run(h.store->probeReadiness());
    EXPECT_EQ(h.store->readiness(), StudioReadiness::probing());
    h.store->modifyDraft(c.edit);
    h.readiness->answer(0, StudioReadiness::unsupported("Needs 48 GB"));
    h.drain();
    EXPECT_EQ(h.store->readiness() == StudioReadiness::unsupported("Needs 48 GB"), c.published) << c.name;
  }
}

TEST(StudioReadiness, CloudSelectionAndUnloadedStorageSkipTheService) {
  StudioHarness h;
  h.run(h.store->probeReadiness());
  EXPECT_TRUE(h.readiness->asked.empty()) << "nothing before storage has loaded";
  EXPECT_EQ(h.store->readinessRevision, 0u);
  h.load();
  const auto asked = h.readiness->asked.size();
  h.store->cloudIsSelected = [] { return true; };
  h.run(h.store->probeReadiness());
  EXPECT_EQ(h.readiness->asked.size(), asked);
  EXPECT_EQ(h.store->readiness(), StudioReadiness::probing());
  EXPECT_TRUE(h.store->readinessSelection);
}

TEST(StudioReadiness, DockStateFollowsStorageGenerationAndReadiness) {
  const auto job = StudioJobID{uuidNumber(42)};
  const auto selected = LumoraDomain::RenderRecordID{uuidNumber(7)};
  const GenerationProgress half("Denoising", 0.5);
  auto failure = [](StudioFailure::Recovery recovery) {
    return StudioFailure(StudioFailure::Kind::generation, "boom", std::nullopt, recovery);
  };
  const auto report = reportWithMemory(8);
  struct Case {
    const char* name;
    StudioStorageState storage;
    StudioGenerationState generation;
    StudioReadiness readiness;
    bool cloud;
    bool withSelection;
    StudioDockState expected;
  };
  using D = StudioDockState;
  const StudioStorageState loaded = StudioStorageState::loaded();
  const Case cases[] = {
      {"preparing", loaded, StudioGenerationState::preparing(job), StudioReadiness::probing(), false, false,
       {D::Preparing{}}},
      {"running", loaded, StudioGenerationState::running(job, half), StudioReadiness::probing(), false, false,
       {D::Generating{half}}},
      {"cancelling", loaded, StudioGenerationState::cancelling(job, std::nullopt), StudioReadiness::probing(), false,
       false, {D::Cancelling{std::nullopt}}},
      {"retry failure", loaded, StudioGenerationState::failed(failure(StudioFailure::Recovery::retry)),
       StudioReadiness::probing(), false, false, {D::RecoverableFailure{failure(StudioFailure::Recovery::retry)}}},
      {"setup failure", loaded, StudioGenerationState::failed(failure(StudioFailure::Recovery::setup)),
       StudioReadiness::probing(), false, false, {D::SetupFailure{failure(StudioFailure::Recovery::setup)}}},
      {"terminal failure", loaded, StudioGenerationState::failed(failure(StudioFailure::Recovery::none)),
       StudioReadiness::probing(), false, false, {D::TerminalFailure{failure(StudioFailure::Recovery::none)}}},
      {"completed, selection cleared", loaded, StudioGenerationState::completed(selected), StudioReadiness::probing(),
       false, false, {D::Empty{}}},
      {"completed, selected", loaded, StudioGenerationState::completed(selected), StudioReadiness::probing(), false,
       true, {D::Success{selected}}},
      {"idle cloud", loaded, StudioGenerationState::idle(), StudioReadiness::probing(), true, true, {D::Success{selected}}},
      {"idle probing", loaded, StudioGenerationState::idle(), StudioReadiness::probing(), false, true, {D::Probing{}}},
      {"idle unsupported", loaded, StudioGenerationState::idle(), StudioReadiness::unsupported("Needs Metal 4"), false,
       false,
       {D::TerminalFailure{StudioFailure(StudioFailure::Kind::service, "Needs Metal 4", std::nullopt,
                                         StudioFailure::Recovery::none)}}},
      {"idle ready", loaded, StudioGenerationState::idle(), StudioReadiness::ready(report), false, false, {D::Empty{}}},
      {"idle setup", loaded, StudioGenerationState::idle(), StudioReadiness::setupRequired(report), false, false,
       {D::SetupRequired{report}}},
      {"storage failed", StudioStorageState::failed("History unreadable"), StudioGenerationState::idle(),
       StudioReadiness::ready(report), false, false,
       {D::TerminalFailure{StudioFailure(StudioFailure::Kind::service, "History unreadable", std::nullopt,
                                         StudioFailure::Recovery::none)}}},
      {"storage loading", StudioStorageState::loading(), StudioGenerationState::idle(), StudioReadiness::ready(report),
       false, false, {D::Probing{}}},
      {"active job while loading", StudioStorageState::loading(), StudioGenerationState::running(job, half),
       StudioReadiness::probing(), false, false, {D::Generating{half}}},
  };
  for (const auto& c : cases) {
    StudioHarness h;
    h.store->setStorageState(c.storage);
    h.store->setGeneration(c.generation);
    h.store->setReadiness(c.readiness);
    h.store->cloudIsSelected = [cloud = c.cloud] { return cloud; };
    if (c.withSelection) h.store->setSelectedRenderID(selected);
    EXPECT_EQ(h.store->dockState(), c.expected) << c.name;
  }
}
