#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LumoraPresentation/GenerationEvent.h"
#include "LumoraPresentation/StudioJobID.h"
#include "LumoraPresentation/StudioServices.h"
#include "LumoraPresentation/StudioStates.h"
#include "StudioFakes.h"

using namespace LumoraPresentation;
using StudioTesting::uuidNumber;

TEST(StudioModel, ProgressClampsOnlyAtConstruction) {
  struct Case {
    std::optional<double> given;
    std::optional<double> held;
  };
  const Case cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0},
                        {std::nullopt, std::nullopt}, {0.4, 0.4}, {1.0, 1.0}};
  for (const auto& c : cases) {
    GenerationProgress progress("Step", c.given);
    EXPECT_EQ(progress.fraction, c.held) << (c.given ? std::to_string(*c.given) : "none");
  }
  GenerationProgress progress("Step", 0.5);
  progress.fraction = 7.0;
  EXPECT_EQ(progress.fraction, 7.0);
}

TEST(StudioModel, OnlyPreparingRunningAndCancellingCarryAJob) {
  const StudioJobID job{uuidNumber(9)};
  const StudioFailure failure(StudioFailure::Kind::generation, "broke", std::nullopt, StudioFailure::Recovery::retry);
  struct Case {
    StudioGenerationState state;
    bool active;
  };
  const Case cases[] = {{StudioGenerationState::preparing(job), true},
                        {StudioGenerationState::running(job, GenerationProgress("x")), true},
                        {StudioGenerationState::cancelling(job, std::nullopt), true},
                        {StudioGenerationState::failed(failure), false},
                        {StudioGenerationState::completed(LumoraDomain::RenderRecordID{uuidNumber(2)}), false},
                        {StudioGenerationState::idle(), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.isActive(), c.active);
    EXPECT_EQ(c.state.jobID().has_value(), c.active);
    if (c.active) {
      EXPECT_EQ(*c.state.jobID(), job);
    }
  }
}

TEST(StudioModel, FailureKindsAndRecoveriesParseExactRawValuesOnly) {
  using Platform::Json::fromRawValue;
  EXPECT_EQ(fromRawValue<StudioFailure::Kind>("service"), StudioFailure::Kind::service);
  EXPECT_EQ(fromRawValue<StudioFailure::Kind>("Service"), std::nullopt);
  EXPECT_EQ(fromRawValue<StudioFailure::Kind>(""), std::nullopt);
  EXPECT_EQ(fromRawValue<StudioFailure::Recovery>("setup"), StudioFailure::Recovery::setup);
  EXPECT_EQ(fromRawValue<StudioFailure::Recovery>("None"), std::nullopt);
  const StudioFailure failure(StudioFailure::Kind::validation, "Bad seed", "Type digits", StudioFailure::Recovery::retry);
  EXPECT_STREQ(failure.what(), "Bad seed");
  EXPECT_NE(failure, StudioFailure(StudioFailure::Kind::validation, "Bad seed", std::nullopt,
                                   StudioFailure::Recovery::retry));
}

TEST(StudioModel, JobIDCodesAsUpperCaseRawValueAndRefusesBadInput) {
  const StudioJobID job{*Platform::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
  const auto json = job.toJson();
  EXPECT_EQ(Platform::Json::dump(json), R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
  EXPECT_EQ(StudioJobID::fromJson(json, {}), job);
  EXPECT_ANY_THROW(StudioJobID::fromJson(Platform::Json::parse(R"({})"), {}));
  EXPECT_ANY_THROW(StudioJobID::fromJson(Platform::Json::parse(R"({"rawValue":"not-a-uuid"})"), {}));
}

TEST(StudioModel, ItemsAndDeletionsExposeWhatTheirCaseCarries) {
  const PresentationItem error{PresentationItem::Error{uuidNumber(1), "Title", "Message"}};
  const PresentationItem confirmation{
      PresentationItem::Confirmation{uuidNumber(2), StudioActionID::deleteRecord, "Delete?", "Really"}};
  EXPECT_EQ(error.id(), uuidNumber(1));
  EXPECT_EQ(confirmation.id(), uuidNumber(2));
  EXPECT_EQ(Platform::Json::rawValue(StudioActionID::deleteRecord), "delete");
  EXPECT_EQ(Platform::Json::rawValue(StudioActionID::exportCopy), "export");

  const auto record = StudioTesting::recordFor(uuidNumber(3));
  EXPECT_EQ((HistoryDeletion{record, HistoryDeletion::Trashed{"/Trash/x.png"}}.recoveryReference()), "/Trash/x.png");
  EXPECT_EQ((HistoryDeletion{record, HistoryDeletion::MetadataOnly{}}.recoveryReference()), std::nullopt);
}

TEST(StudioModel, BriefTokenWarningOnlyAboveTheBudget) {
  auto make = [](std::optional<std::int64_t> budget, std::optional<BriefTokenCounter> counter) {
    StudioTesting::StudioHarness h;
    return StudioServices(h.generation, h.readiness, h.preferences, h.history,
                          std::make_shared<StudioTesting::FakeAssistant>(),
                          std::make_shared<StudioTesting::FakePlatform>(), std::make_shared<StudioTesting::FakeClock>(),
                          h.uuids, std::make_shared<StudioTesting::FakeSeeds>(), h.requests, nullptr, nullptr, budget,
                          std::move(counter));
  };
  auto counting = [](std::int64_t n) {
    return BriefTokenCounter([n](const std::string&) { return std::optional<std::int64_t>(n); });
  };
  EXPECT_FALSE(make(541, counting(541)).briefExceedsTokenBudget("x"));
  EXPECT_TRUE(make(541, counting(542)).briefExceedsTokenBudget("x"));
  EXPECT_FALSE(make(std::nullopt, counting(9999)).briefExceedsTokenBudget("x"));
  EXPECT_FALSE(make(541, std::nullopt).briefExceedsTokenBudget("x"));
  EXPECT_FALSE(make(541, BriefTokenCounter([](const std::string&) { return std::optional<std::int64_t>(); }))
                   .briefExceedsTokenBudget("x"));
  EXPECT_FALSE(make(541, BriefTokenCounter([](const std::string&) -> std::optional<std::int64_t> {
                 throw LumoraCore::Error("tokenizer unreadable");
               })).briefExceedsTokenBudget("x"));
}

TEST(StudioModel, DefaultPreparationRequirementsReturnAtOnce) {
  // A service that implements only the required operations.
  class Minimal final : public GenerationService {
   public:
    LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request) override {
      (void)jobID;
      (void)request;
      co_return GenerationEventStream();
    }
    LumoraCore::Async<void> cancel(StudioJobID jobID) override {
      (void)jobID;
      co_return;
    }
  };
  auto main = std::make_shared<LumoraCore::ManualMainExecutor>();
  auto service = std::make_shared<Minimal>();
  bool done = false;
  auto body = [&]() -> LumoraCore::Async<void> {
    LumoraDomain::GenerationRequest request{LumoraDomain::GenerationRequest::Fields{}};
    co_await service->prepareConditioning(request);
    co_await service->discardPreparedConditioning();
    done = true;
  };
  LumoraCore::spawn(main, body());
  main->runUntilIdle();
  EXPECT_TRUE(done);
}
