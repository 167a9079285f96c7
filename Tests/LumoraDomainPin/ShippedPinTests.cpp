// The pin loads once per process, so each outcome (valid, missing, malformed) runs as its own
// CTest entry with its own resources folder; LUMORA_EXPECTED_PIN says which outcome to expect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LumoraDomain/FluxCheckpoint.h"

using namespace LumoraDomain;

TEST(ShippedPinTests, OutcomeIsFixedForTheProcess) {
  const char* expected = std::getenv("LUMORA_EXPECTED_PIN");
  ASSERT_NE(nullptr, expected);
  std::string outcome = expected;

  // Concurrent first users see one load and the same outcome.
  std::vector<std::thread> threads;
  std::vector<int> present(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&present, i] { present[i] = FluxCheckpoint::shippedPin().has_value() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int p : present) EXPECT_EQ(outcome == "valid" ? 1 : 0, p);

  if (outcome == "valid") {
    FluxCheckpoint pin = FluxCheckpoint::shipped();
    // Saved Fast drafts demand exactly four steps, so the shipped recipe must say four.
    EXPECT_EQ(4, pin.steps);
    EXPECT_EQ(1.0f, pin.guidanceScale);
    EXPECT_GE(pin.adapterRank, 1);
    EXPECT_GE(pin.adapterAlpha, 1);
    EXPECT_FALSE(pin.adapters.empty());
    // The generation card's reader applies only rank 32 and alpha 16, and publication retains only
    // the campaigns "v1" to "v4": the pin the application ships must satisfy both.
    EXPECT_EQ(32, pin.adapterRank);
    EXPECT_EQ(16, pin.adapterAlpha);
    for (const auto& adapter : pin.adapters) {
      EXPECT_TRUE(adapter.campaign == "v1" || adapter.campaign == "v2" || adapter.campaign == "v3" ||
                  adapter.campaign == "v4")
          << adapter.campaign;
    }
    EXPECT_EQ(pin, *FluxCheckpoint::shippedPin());
    return;
  }
  const std::string text = outcome == "missing"
                               ? "The FLUX checkpoint pin flux-klein4b-checkpoint.json is missing from the app bundle."
                               : "The FLUX checkpoint pin flux-klein4b-checkpoint.json is malformed.";
  for (int call = 0; call < 2; ++call) {
    try {
      FluxCheckpoint::shipped();
      FAIL() << "expected the " << outcome << " error";
    } catch (const FluxCheckpointError& e) {
      EXPECT_EQ(text, e.description());
    }
  }
}

#include "LumoraDomain/FluxKlein4BRoute.h"

// Without a pin every Fast check fails with the pin's own error, before any check of its own.
TEST(ShippedPinTests, FastChecksPassThePinErrorOn) {
  std::string outcome = std::getenv("LUMORA_EXPECTED_PIN");
  if (outcome == "valid") GTEST_SKIP() << "needs a failed pin";
  FluxKlein4BRoute route = FluxKlein4BRoute::make({"x", "y"}, 1, 1, 99, -1.0f);
  route.recipe = "wrong";
  EXPECT_THROW(route.validate(), FluxCheckpointError);
  EXPECT_THROW((FluxKlein4BAdapterIdentity{"c", 1.0f, 1, 1, "t"}.validate()), FluxCheckpointError);
}

#include "LumoraDomain/GenerationDraft.h"
#include "Platform/Json/Json.h"

// Without a pin the Fast step count is 0 everywhere it is only a default, and no error surfaces.
TEST(ShippedPinTests, FastDefaultsWithoutAPin) {
  std::string outcome = std::getenv("LUMORA_EXPECTED_PIN");
  if (outcome == "valid") GTEST_SKIP() << "needs a failed pin";
  GenerationDraft draft = Platform::Json::decode<GenerationDraft>(Platform::Json::parse(
      R"({"imageEngine":"diri2","standardControls":{"width":1024,"height":1024,"steps":12,"upscaling":"none"},
          "fastControls":{"width":512,"height":512,"steps":4,"upscaling":"none"}})"));
  EXPECT_EQ(0, draft.fluxControls.steps);
  draft.imageEngine = ImageEngineKind::fluxKlein4B;
  EXPECT_EQ(0, draft.defaultSteps());
  EXPECT_EQ(0, defaultModeControls(ImageEngineKind::fluxKlein4B).steps);
}
