#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/FluxKlein4BRoute.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Kind = FluxKlein4BRouteErrorKind;
using Platform::Json::decode;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;

FluxCheckpoint pin() { return FluxCheckpoint::shipped(); }

FluxKlein4BRoute validRoute() {
  FluxCheckpoint p = pin();
  return FluxKlein4BRoute::make({p.baseRevision, p.clearRevision}, 1024, 1024, p.steps, p.guidanceScale);
}

FluxKlein4BAdapterIdentity validAdapter() {
  FluxCheckpoint p = pin();
  return {p.adapters[0].campaign, 1.0f, p.adapterRank, p.adapterAlpha, p.adapters[0].trigger};
}

FluxKlein4BFeatureProducerObservation validObservation() {
  FluxKlein4BFeatureProducerObservation o;
  o.modelDirectory = "/models/feature";
  o.lane = "bf16";
  o.completedBlocks = {14, 21, 28, 35, 42};
  o.sourceCommit = "0123456789abcdef0123456789abcdef01234567";
  o.physicalRows = 512;
  o.validRows = 77;
  o.gpuSeconds = 0.25;
  o.wallSeconds = 0.5;
  o.session = "session-1";
  return o;
}

FluxKlein4BExecution validExecution() {
  FluxKlein4BExecution e;
  e.mode = FluxKlein4BExecution::Mode::generate;
  e.seed = 42;
  e.sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
  return e;
}

std::optional<Kind> check(const FluxKlein4BRoute& route) {
  try {
    route.validate();
    return std::nullopt;
  } catch (const FluxKlein4BRouteError& e) {
    return e.kind();
  }
}

TEST(FluxKlein4BRouteTests, RouteChecksInOrder) {
  using Edit = std::function<void(FluxKlein4BRoute&)>;
  const std::pair<const char*, Edit> passing[] = {
      {"plain", [](FluxKlein4BRoute&) {}},
      {"4096 wide", [](FluxKlein4BRoute& r) { r.width = 4096; }},
      {"64 high", [](FluxKlein4BRoute& r) { r.height = 64; }},
      {"adapter", [](FluxKlein4BRoute& r) { r.adapter = validAdapter(); }},
      {"adapter strength 2", [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->strength = 2.0f;
       }},
      {"execution", [](FluxKlein4BRoute& r) { r.execution = validExecution(); }},
  };
  for (const auto& [name, edit] : passing) {
    FluxKlein4BRoute route = validRoute();
    edit(route);
    EXPECT_EQ(std::nullopt, check(route)) << name;
  }
  const std::tuple<const char*, Edit, Kind> failing[] = {
      {"other base revision", [](FluxKlein4BRoute& r) { r.pack.baseRevision[0] = r.pack.baseRevision[0] == 'a' ? 'b' : 'a'; },
       Kind::invalidIdentity},
      {"identity before recipe",
       [](FluxKlein4BRoute& r) {
         r.pack.clearRevision = "x";
         r.recipe = "other";
         r.width = 1;
       },
       Kind::invalidIdentity},
      {"version suffix", [](FluxKlein4BRoute& r) { r.recipe = "flux-klein4b-distilled-bfl-empirical-mu-euler4-bf16-v2"; },
       Kind::invalidRecipe},
      {"rng recipe", [](FluxKlein4BRoute& r) { r.rngRecipe = ""; }, Kind::invalidRecipe},
      {"steps off by one", [](FluxKlein4BRoute& r) { r.steps += 1; }, Kind::invalidRecipe},
      {"guidance", [](FluxKlein4BRoute& r) { r.guidanceScale = 3.5f; }, Kind::invalidRecipe},
      {"4097", [](FluxKlein4BRoute& r) { r.width = 4097; }, Kind::invalidGeometry},
      {"4112", [](FluxKlein4BRoute& r) { r.width = 4112; }, Kind::invalidGeometry},
      {"63", [](FluxKlein4BRoute& r) { r.height = 63; }, Kind::invalidGeometry},
      {"1000", [](FluxKlein4BRoute& r) { r.height = 1000; }, Kind::invalidGeometry},
      {"strength above 2",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->strength = std::nextafterf(2.0f, 3.0f);
       },
       Kind::invalidAdapter},
      {"strength 0",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->strength = 0.0f;
       },
       Kind::invalidAdapter},
      {"negative strength",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->strength = -1.0f;
       },
       Kind::invalidAdapter},
      {"trigger",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->trigger += " ";
       },
       Kind::invalidAdapter},
      {"campaign not retained",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->campaign = "unknown";
       },
       Kind::invalidAdapter},
      {"rank",
       [](FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         r.adapter->rank += 1;
       },
       Kind::invalidAdapter},
  };
  for (const auto& [name, edit, kind] : failing) {
    FluxKlein4BRoute route = validRoute();
    edit(route);
    EXPECT_EQ(kind, check(route)) << name;
  }
}

TEST(FluxKlein4BRouteTests, ExecutionChecks) {
  using Edit = std::function<void(FluxKlein4BExecution&, FluxKlein4BRoute&)>;
  auto picture = [](std::int64_t side) { return FluxKlein4BExecution::Picture{ReferenceAssetID("a"), side, side}; };
  const std::tuple<const char*, Edit, bool> cases[] = {
      {"valid", [](FluxKlein4BExecution&, FluxKlein4BRoute&) {}, true},
      {"repeated sigma", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.sigmas = {1.0f, 0.5f, 0.5f, 0.25f, 0.0f}; }, false},
      {"last above 0", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.sigmas.back() = 1e-30f; }, false},
      {"four values", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.sigmas = {1.0f, 0.5f, 0.25f, 0.0f}; }, false},
      {"nan", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.sigmas[1] = NAN; }, false},
      {"generate with picture", [&](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.pictures = {picture(512)}; }, false},
      {"edit without picture", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.mode = FluxKlein4BExecution::Mode::edit; }, false},
      {"edit with picture",
       [&](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.mode = FluxKlein4BExecution::Mode::edit;
         e.pictures = {picture(512)};
       },
       true},
      {"eleven references",
       [&](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.mode = FluxKlein4BExecution::Mode::references;
         e.pictures.assign(11, picture(512));
       },
       false},
      {"picture of 1000",
       [&](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.mode = FluxKlein4BExecution::Mode::references;
         e.pictures = {picture(1000)};
       },
       false},
      {"modules without adapter", [](FluxKlein4BExecution& e, FluxKlein4BRoute&) { e.adapterModuleCount = 80; }, false},
      {"adapter without modules", [](FluxKlein4BExecution&, FluxKlein4BRoute& r) { r.adapter = validAdapter(); }, false},
      {"adapter with 80 modules",
       [](FluxKlein4BExecution& e, FluxKlein4BRoute& r) {
         r.adapter = validAdapter();
         e.adapterModuleCount = 80;
       },
       true},
      {"cache hit with host time",
       [](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.promptCacheHit = true;
         e.conditioning = FluxKlein4BConditioningExecution{validObservation(), 0.1, 0.0, true};
       },
       false},
      {"cache hit disagrees",
       [](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.conditioning = FluxKlein4BConditioningExecution{validObservation(), 0.0, 0.0, true};
       },
       false},
      {"conditioning ok",
       [](FluxKlein4BExecution& e, FluxKlein4BRoute&) {
         e.conditioning = FluxKlein4BConditioningExecution{validObservation(), 0.1, 0.2, false};
       },
       true},
  };
  for (const auto& [name, edit, ok] : cases) {
    FluxKlein4BRoute route = validRoute();
    FluxKlein4BExecution execution = validExecution();
    edit(execution, route);
    route.execution = execution;
    EXPECT_EQ(ok ? std::nullopt : std::optional<Kind>(Kind::requestMismatch), check(route)) << name;
  }
}

TEST(FluxKlein4BRouteTests, FeatureProducerObservationChecks) {
  using Edit = std::function<void(FluxKlein4BFeatureProducerObservation&)>;
  const std::pair<const char*, Edit> failing[] = {
      {"four blocks", [](auto& o) { o.completedBlocks = {14, 21, 28, 35}; }},
      {"reordered", [](auto& o) { o.completedBlocks = {21, 14, 28, 35, 42}; }},
      {"lane", [](auto& o) { o.lane = "fp16"; }},
      {"upper-case commit", [](auto& o) { o.sourceCommit = "0123456789ABCDEF0123456789abcdef01234567"; }},
      {"relative directory", [](auto& o) { o.modelDirectory = "models"; }},
      {"rows", [](auto& o) { o.validRows = o.physicalRows + 1; }},
      {"no rows", [](auto& o) { o.physicalRows = 0; o.validRows = 0; }},
      {"empty session", [](auto& o) { o.session = ""; }},
      {"negative dirty inputs", [](auto& o) { o.sourceDirtyInputs = -1; }},
      {"infinite wall time", [](auto& o) { o.wallSeconds = INFINITY; }},
  };
  EXPECT_NO_THROW(validObservation().validate());
  for (const auto& [name, edit] : failing) {
    auto o = validObservation();
    edit(o);
    EXPECT_THROW(o.validate(), FluxKlein4BRouteError) << name;
  }
}

TEST(FluxKlein4BRouteTests, AdapterScaleAndJson) {
  FluxKlein4BAdapterIdentity adapter{"c", 0.5f, 16, 32, "t"};
  EXPECT_EQ(1.0f, adapter.scale());

  FluxKlein4BRoute route = validRoute();
  route.adapter = validAdapter();
  FluxKlein4BExecution execution = validExecution();
  execution.seed = 18446744073709551615ull;
  execution.adapterModuleCount = 80;
  execution.conditioning = FluxKlein4BConditioningExecution{validObservation(), 0.1, 0.2, false};
  route.execution = execution;
  std::string text = dump(encode(route));
  FluxKlein4BRoute back = decode<FluxKlein4BRoute>(parse(text));
  EXPECT_EQ(route, back);
  EXPECT_EQ(text, dump(encode(back)));

  // Reading keeps whatever the JSON holds; validation is separate.
  Platform::Json::Value json = encode(route);
  json["recipe"] = "other";
  json["adapter"] = nullptr;
  FluxKlein4BRoute loose = decode<FluxKlein4BRoute>(json);
  EXPECT_EQ("other", loose.recipe);
  EXPECT_FALSE(loose.adapter);
  json["execution"]["mode"] = "inpaint";
  EXPECT_THROW(decode<FluxKlein4BRoute>(json), Platform::Json::DecodingError);
}

}  // namespace
