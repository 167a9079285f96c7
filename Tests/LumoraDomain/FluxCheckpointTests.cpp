#include <gtest/gtest.h>

#include <functional>

#include "LumoraDomain/FluxCheckpoint.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::Value;

Value validPin() {
  return Value::parse(R"({
    "schema": "lumora.flux-checkpoint.v1",
    "base": {"id": "base/model", "revision": "0123456789abcdef0123456789abcdef01234567"},
    "variant": {"id": "variant/model", "revision": "fedcba9876543210fedcba9876543210fedcba98", "bytes": 1000},
    "recipe": {"steps": 4, "guidanceScale": 1.0},
    "adapters": {"rank": 8, "alpha": 16, "retained": [
      {"campaign": "ink", "trigger": "ink style"},
      {"campaign": "Ink", "trigger": "other"}]}
  })");
}

bool isMalformed(const Value& pin) {
  auto outcome = FluxCheckpoint::loadFrom(Platform::Json::dump(pin));
  if (auto* e = std::get_if<FluxCheckpointError>(&outcome)) {
    EXPECT_EQ("The FLUX checkpoint pin flux-klein4b-checkpoint.json is malformed.", e->description());
    return true;
  }
  return false;
}

TEST(FluxCheckpointTests, LoadsAValidPinInFileOrder) {
  auto outcome = FluxCheckpoint::loadFrom(Platform::Json::dump(validPin()));
  ASSERT_TRUE(std::holds_alternative<FluxCheckpoint>(outcome));
  const auto& pin = std::get<FluxCheckpoint>(outcome);
  EXPECT_EQ("base/model", pin.baseModelID);
  EXPECT_EQ(1000, pin.clearArchiveBytes);
  EXPECT_EQ(4, pin.steps);
  EXPECT_EQ(1.0f, pin.guidanceScale);
  ASSERT_EQ(2u, pin.adapters.size());
  EXPECT_EQ("ink", pin.adapters[0].campaign);
  EXPECT_EQ("other", pin.adapter("Ink")->trigger);
  EXPECT_FALSE(pin.adapter("INK"));
  EXPECT_EQ((std::set<std::string>{"adapters/ink", "adapters/Ink"}), pin.adapterPaths());
}

TEST(FluxCheckpointTests, EveryBrokenRuleIsMalformed) {
  using Edit = std::function<void(Value&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"later schema", [](Value& v) { v["schema"] = "lumora.flux-checkpoint.v2"; }},
      {"upper-case revision", [](Value& v) { v["base"]["revision"] = "0123456789ABCDEF0123456789ABCDEF01234567"; }},
      {"39 digits", [](Value& v) { v["base"]["revision"] = "0123456789abcdef0123456789abcdef0123456"; }},
      {"41 digits", [](Value& v) { v["variant"]["revision"] = "fedcba9876543210fedcba9876543210fedcba987"; }},
      {"empty base id", [](Value& v) { v["base"]["id"] = ""; }},
      {"zero bytes", [](Value& v) { v["variant"]["bytes"] = 0; }},
      {"zero steps", [](Value& v) { v["recipe"]["steps"] = 0; }},
      {"zero rank", [](Value& v) { v["adapters"]["rank"] = 0; }},
      {"zero alpha", [](Value& v) { v["adapters"]["alpha"] = 0; }},
      {"zero guidance", [](Value& v) { v["recipe"]["guidanceScale"] = 0.0; }},
      {"negative guidance", [](Value& v) { v["recipe"]["guidanceScale"] = -1.0; }},
      {"guidance beyond Float", [](Value& v) { v["recipe"]["guidanceScale"] = 1e39; }},
      {"fractional steps", [](Value& v) { v["recipe"]["steps"] = 4.5; }},
      {"steps as text", [](Value& v) { v["recipe"]["steps"] = "4"; }},
      {"missing recipe", [](Value& v) { v.erase("recipe"); }},
      {"empty retained", [](Value& v) { v["adapters"]["retained"] = Value::array(); }},
      {"duplicate campaign", [](Value& v) { v["adapters"]["retained"][1]["campaign"] = "ink"; }},
      {"canonically equal campaigns",
       [](Value& v) {
         v["adapters"]["retained"][0]["campaign"] = "caf\u00E9";
         v["adapters"]["retained"][1]["campaign"] = "cafe\u0301";
       }},
      {"empty trigger", [](Value& v) { v["adapters"]["retained"][0]["trigger"] = ""; }},
  };
  for (const auto& [name, edit] : cases) {
    Value pin = validPin();
    edit(pin);
    EXPECT_TRUE(isMalformed(pin)) << name;
  }
  EXPECT_TRUE(std::holds_alternative<FluxCheckpointError>(FluxCheckpoint::loadFrom("{not json")));
}

TEST(FluxCheckpointTests, ExtraKeysAreIgnored) {
  Value pin = validPin();
  pin["extra"] = 1;
  pin["base"]["note"] = "x";
  pin["adapters"]["retained"][0]["weight"] = 2;
  EXPECT_FALSE(isMalformed(pin));
}

}  // namespace
