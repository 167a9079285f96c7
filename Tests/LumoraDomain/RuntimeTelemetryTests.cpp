#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "LumoraDomain/RenderTiming.h"
#include "LumoraDomain/RouteErrors.h"
#include "LumoraDomain/RuntimeTelemetry.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::EncodingError;
using Platform::Json::parse;
using Platform::Json::Value;

GoodHighRoute turboRoute() {
  return GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::fixedEuler, 1024, 1024, 6, {}, {}};
}

CastoraRuntimeTelemetry castoraReport() {
  return CastoraRuntimeTelemetry{0.8, "bf16", "euler", 0.5, 4.25, 0.75, 0.125, 5.5, 6.0, {1.0, 1.5}, true, 77, 3, 1, 120, 40};
}

TEST(RuntimeTelemetry, EmptyObjectReadsAsUnknownWarmth) {
  RuntimeTelemetry t = decode<RuntimeTelemetry>(parse("{}"));
  EXPECT_EQ(RuntimeTelemetry{}, t);
  EXPECT_EQ(RuntimeWarmth::unknown, t.model);
  EXPECT_FALSE(t.modelLoadSeconds || t.requestedBackend || t.route || t.castora);
  EXPECT_EQ(R"({"model":"unknown","pipelines":"unknown","textEncoder":"unknown"})", dump(t.toJson()));

  EXPECT_EQ(RuntimeWarmth::unknown, decode<RuntimeTelemetry>(parse(R"({"model":null,"pipelines":"warm"})")).model);
  EXPECT_EQ(RuntimeWarmth::warm, decode<RuntimeTelemetry>(parse(R"({"model":null,"pipelines":"warm"})")).pipelines);
  for (const char* bad : {R"({"model":"hot"})", R"({"textEncoder":"Cold"})", R"({"requestedBackend":"fast"})",
                          R"({"modelLoadSeconds":"1"})", R"({"castora":{}})"}) {
    EXPECT_THROW(decode<RuntimeTelemetry>(parse(bad)), DecodingError) << bad;
  }
}

TEST(RuntimeTelemetry, FullReportReadsBackEqual) {
  RuntimeTelemetry t{RuntimeWarmth::cold,        RuntimeWarmth::warm,      RuntimeWarmth::unknown,
                     2.5,                        QuantizationBackend::orbitQuant, QuantizationBackend::baseline,
                     "archive-7",                ImageGenerationRoute(turboRoute()), castoraReport()};
  Value json = t.toJson();
  EXPECT_EQ("cold", json["model"]);
  EXPECT_EQ("orbitQuant", json["requestedBackend"]);
  EXPECT_EQ(R"({"adapterStrength":0.8,"precision":"bf16","scheduler":"euler","conditioningSeconds":0.5,"diffusionSeconds":4.25,"vaeSeconds":0.75,"pngSeconds":0.125,"pipelineSeconds":5.5,"requestSeconds":6.0,"stepSeconds":[1.0,1.5],"conditioningHit":true,"textTokens":77,"workspaceHits":3,"workspaceMisses":1,"denseCalls":120,"uniqueProjections":40})",
            dump(json["castora"]));
  EXPECT_EQ(t, decode<RuntimeTelemetry>(json));

  RuntimeTelemetry noCastora = t;
  noCastora.castora.reset();
  EXPECT_FALSE(noCastora.toJson().contains("castora"));
  EXPECT_NE(t, noCastora);
}

TEST(RuntimeTelemetry, CastoraReportNeedsEveryKey) {
  Value report = castoraReport().toJson();
  report["stepSeconds"] = Value::array();
  EXPECT_TRUE(decode<CastoraRuntimeTelemetry>(report).stepSeconds.empty());
  for (const char* key : {"pngSeconds", "stepSeconds", "uniqueProjections", "precision"}) {
    Value missing = castoraReport().toJson();
    missing.erase(key);
    Value telemetry = parse("{}");
    telemetry["castora"] = missing;
    EXPECT_THROW(decode<RuntimeTelemetry>(telemetry), DecodingError) << key;
  }
  Value fractional = castoraReport().toJson();
  fractional["textTokens"] = 7.5;
  EXPECT_THROW(decode<CastoraRuntimeTelemetry>(fractional), DecodingError);
  Value flag = castoraReport().toJson();
  flag["conditioningHit"] = 1;
  EXPECT_THROW(decode<CastoraRuntimeTelemetry>(flag), DecodingError);
}

TEST(RuntimeTelemetry, RoutesAreCheckedBothWays) {
  Value json = RuntimeTelemetry{RuntimeWarmth::warm, RuntimeWarmth::warm, RuntimeWarmth::warm, {}, {}, {}, {},
                                ImageGenerationRoute(turboRoute()), {}}
                   .toJson();
  json["route"]["goodHigh"]["steps"] = 5;
  EXPECT_THROW(decode<RuntimeTelemetry>(json), GoodHighRouteError);

  GoodHighRoute bad = turboRoute();
  bad.steps = 5;
  RuntimeTelemetry t;
  t.route = ImageGenerationRoute(bad);
  EXPECT_THROW(t.toJson(), GoodHighRouteError);

  RuntimeTelemetry infinite;
  infinite.modelLoadSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(infinite.toJson(), EncodingError);
  RuntimeTelemetry nanStep;
  nanStep.castora = castoraReport();
  nanStep.castora->stepSeconds.push_back(std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(nanStep.toJson(), EncodingError);
}

TEST(RenderTiming, KeepsEveryPhaseAsGiven) {
  RenderTiming empty{1.5, {}};
  EXPECT_EQ(R"({"elapsedSeconds":1.5,"phaseSeconds":{}})", dump(empty.toJson()));
  EXPECT_EQ(empty, decode<RenderTiming>(empty.toJson()));

  RenderTiming negative{-2.0, {{"text_cache_hit", 1.0}, {"diffusion", 3.25}, {"prefix_hits", 4.0}}};
  RenderTiming back = decode<RenderTiming>(negative.toJson());
  EXPECT_EQ(negative, back);
  EXPECT_EQ(-2.0, back.elapsedSeconds);

  // Member order carries no meaning.
  EXPECT_EQ(negative, decode<RenderTiming>(parse(
                          R"({"phaseSeconds":{"prefix_hits":4,"diffusion":3.25,"text_cache_hit":1},"elapsedSeconds":-2})")));
  RenderTiming other = negative;
  other.phaseSeconds["diffusion"] = 3.5;
  EXPECT_NE(negative, other);
  other = negative;
  other.phaseSeconds["vae"] = 0;
  EXPECT_NE(negative, other);
  EXPECT_EQ((RenderTiming{1, {{"caf\xC3\xA9", 1}}}), (RenderTiming{1, {{"cafe\xCC\x81", 1}}}));

  EXPECT_THROW(decode<RenderTiming>(parse(R"({"elapsedSeconds":1})")), DecodingError);
  EXPECT_THROW(decode<RenderTiming>(parse(R"({"elapsedSeconds":1,"phaseSeconds":{"a":"1"}})")), DecodingError);
  EXPECT_THROW(decode<RenderTiming>(parse(R"({"phaseSeconds":{}})")), DecodingError);
  RenderTiming infinite{std::numeric_limits<double>::infinity(), {}};
  EXPECT_THROW(infinite.toJson(), EncodingError);
}

}  // namespace
