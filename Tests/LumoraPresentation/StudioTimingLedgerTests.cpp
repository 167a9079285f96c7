#include <gtest/gtest.h>

#include <cstdlib>

#include "StudioFakes.h"

using namespace StudioTesting;

namespace {

// Sets LUMORA_TIMING for one test and puts the previous value back.
class TimingSwitch {
 public:
  explicit TimingSwitch(const char* value) {
    if (const char* old = std::getenv("LUMORA_TIMING")) previous_ = old;
    if (value) {
      ::setenv("LUMORA_TIMING", value, 1);
    } else {
      ::unsetenv("LUMORA_TIMING");
    }
  }
  ~TimingSwitch() {
    if (previous_) {
      ::setenv("LUMORA_TIMING", previous_->c_str(), 1);
    } else {
      ::unsetenv("LUMORA_TIMING");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// A monotonic clock that advances 10 ms at every reading, so figures depend only on how many
// readings lie between two points, never on real time.
struct SteppingClock {
  std::shared_ptr<int> readings = std::make_shared<int>(0);
  std::function<StudioStore::Instant()> function() const {
    return [r = readings] { return StudioStore::Instant(std::chrono::milliseconds(10 * (*r)++)); };
  }
};

struct LedgerHarness : StudioHarness {
  std::vector<std::string> lines;
  LedgerHarness() {
    store->setMonotonicClock(SteppingClock().function());
    store->setLedgerSink([this](const std::string& line) { lines.push_back(line); });
    load();
  }
  LumoraDomain::RenderRecord publish(bool sendStarted, std::optional<LumoraDomain::RenderTiming> timing = {}) {
    const auto job = beginJob();
    if (sendStarted) {
      send(GenerationEvent::started());
    } else {
      store->setGeneration(StudioGenerationState::running(job, GenerationProgress("Forced")));
    }
    auto record = recordFor(job.rawValue);
    record.timing = timing;
    send(GenerationEvent::completed(record));
    return record;
  }
};

}  // namespace

TEST(StudioTimingLedger, OneLinePerPublishedRecordWithSortedPhases) {
  TimingSwitch on("1");
  LedgerHarness h;
  LumoraDomain::RenderTiming timing;
  timing.phaseSeconds = {{"vae_decode", 0.5}, {"denoise", 2.0}};
  const auto record = h.publish(true, timing);
  ASSERT_EQ(h.lines.size(), 1u);
  // Clock readings: accepted 0 ms, started 10, received 20, persist measured 30, persist start 40,
  // save returned 50, acceptance-to-history 60.
  EXPECT_EQ(h.lines[0], "\u23F1\uFE0F [ledger] " + record.id.rawValue.uuidString() +
                            " acceptance_to_history=0.060000 accepted_to_service_start=0.010000"
                            " event_receive_to_persist=0.010000 history_commit=0.010000"
                            " | engine: denoise=2.000000 vae_decode=0.500000\n");
  const auto& phases = h.store->generationPhaseDurations.at(record.id);
  EXPECT_EQ(phases.size(), 3u);
  EXPECT_TRUE(h.store->serviceStartLags.empty()) << "the start lag moves into the record's phases";
  EXPECT_NEAR(*h.store->observedAcceptanceToHistorySeconds(record.id), 0.06, 1e-9);
}

TEST(StudioTimingLedger, WithoutStartLagOrEngineTimingTheLineSaysSo) {
  TimingSwitch on("1");
  LedgerHarness h;
  const auto record = h.publish(false);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0].find("accepted_to_service_start"), std::string::npos);
  EXPECT_TRUE(h.lines[0].ends_with(" | engine: \n"));
  EXPECT_EQ(h.store->generationPhaseDurations.at(record.id).size(), 2u);
}

TEST(StudioTimingLedger, OnlyTheExactSwitchPrints) {
  for (const char* value : {"true", "0", "", static_cast<const char*>(nullptr)}) {
    TimingSwitch sw(value);
    LedgerHarness h;
    const auto record = h.publish(true);
    EXPECT_TRUE(h.lines.empty()) << (value ? value : "unset");
    EXPECT_TRUE(h.store->observedAcceptanceToHistorySeconds(record.id)) << "figures are kept either way";
  }
}

TEST(StudioTimingLedger, DictionariesAreEmptiedWholeAtTheBound) {
  TimingSwitch off(nullptr);
  LedgerHarness h;
  std::vector<LumoraDomain::RenderRecordID> ids;
  for (int i = 0; i < 65; ++i) ids.push_back(h.publish(true).id);
  EXPECT_EQ(h.store->publicationDurations.size(), 1u);
  EXPECT_EQ(h.store->acceptanceToHistoryDurations.size(), 1u);
  EXPECT_EQ(h.store->generationPhaseDurations.size(), 1u);
  EXPECT_TRUE(h.store->observedAcceptanceToHistorySeconds(ids.back()));
  EXPECT_FALSE(h.store->observedAcceptanceToHistorySeconds(ids.front()));
}

TEST(StudioTimingLedger, FailedJobsWriteNoRecordFigures) {
  TimingSwitch on("1");
  LedgerHarness h;
  const auto job = h.beginJob();
  h.send(GenerationEvent::started());
  EXPECT_TRUE(h.store->serviceStartLags.contains(job));
  h.send(GenerationEvent::failed(
      StudioFailure(StudioFailure::Kind::generation, "broke", std::nullopt, StudioFailure::Recovery::retry)));
  EXPECT_TRUE(h.store->publicationDurations.empty());
  EXPECT_TRUE(h.store->acceptanceToHistoryDurations.empty());
  EXPECT_TRUE(h.lines.empty());
  EXPECT_TRUE(h.store->serviceStartLags.contains(job)) << "a failed job keeps its start lag";
}
