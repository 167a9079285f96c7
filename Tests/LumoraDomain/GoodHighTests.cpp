#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "LumoraDomain/GoodHighModelGeometry.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;
using Kind = GoodHighRouteErrorKind;

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The route check's outcome: no value when it passes.
std::optional<Kind> check(const GoodHighRoute& route) {
  try {
    route.validate();
    return std::nullopt;
  } catch (const GoodHighRouteError& e) {
    return e.kind();
  }
}

GoodHighRoute turboRoute() {
  return GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::fixedEuler, 1024, 1024, 6, {}, {}};
}

GoodHighRoute fullRoute(float guidance = 4.0f) {
  return GoodHighRoute{{GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder},
                       GoodHighRecipe::full(guidance), 1024, 1024, 40, {}, {}};
}

GoodHighAdapterSource source(std::string path) { return GoodHighAdapterSource{std::move(path), 100, 16, 16.0f}; }

TEST(GoodHighModes, ModesFromRecipeIDsAndRecipesFromModes) {
  EXPECT_EQ(GoodHighMode::full, goodHighModeFromRecipeID("full-euler40-bf16-dynamic-stretch002-v1"));
  EXPECT_EQ(GoodHighMode::ab18, goodHighModeFromRecipeID("full-tq18-euler40-nodes-v1"));
  EXPECT_EQ(GoodHighMode::ab18, goodHighModeFromRecipeID("full-ab3-sigma-fp32-18-dynamic-stretch002-v1"));
  EXPECT_EQ(GoodHighMode::turbo, goodHighModeFromRecipeID("recipe-a-fixed-euler-v1"));
  EXPECT_EQ(GoodHighMode::turbo, goodHighModeFromRecipeID(""));
  EXPECT_EQ(GoodHighRecipe::teacherQuadrature18(4.0f), recipe(GoodHighMode::ab18, 4.0f));
  EXPECT_FALSE(recipe(GoodHighMode::turbo, 1.0f));
  EXPECT_EQ(40, stepCount(GoodHighMode::full));
  EXPECT_EQ(18, stepCount(GoodHighMode::ab18));
  EXPECT_EQ(6, stepCount(GoodHighMode::turbo));
  EXPECT_THROW(decode<GoodHighMode>(parse(R"("Full")")), DecodingError);
}

TEST(GoodHighRecipes, LinearAndTeacherQuadratureSchedulesAreBitExact) {
  GoodHighRecipe full = GoodHighRecipe::full(4.0f);
  ASSERT_EQ(40u, full.sigmas.size());
  EXPECT_EQ(1.0f, full.sigmas.front());
  EXPECT_EQ(static_cast<float>(0.025), full.sigmas.back());
  EXPECT_EQ(0.0f, full.terminalSigma);

  GoodHighRecipe tq = GoodHighRecipe::teacherQuadrature18(4.0f);
  ASSERT_EQ(18u, tq.sigmas.size());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(full.sigmas[i]), bits(tq.sigmas[i])) << i;
  const double expected[18] = {1.0, 0.975, 0.95, 0.925, 0.9, 0.875, 0.85, 0.825, 0.775,
                               0.725, 0.65, 0.575, 0.5, 0.4, 0.3, 0.2, 0.125, 0.05};
  for (int i = 0; i < 18; ++i) EXPECT_NEAR(expected[i], tq.sigmas[i], 1e-6) << i;

  GoodHighRecipe eighteen = GoodHighRecipe::ab18(2.0f);
  ASSERT_EQ(18u, eighteen.sigmas.size());
  EXPECT_NEAR(1.0 / 18.0, eighteen.sigmas.back(), 1e-7);
  EXPECT_TRUE(GoodHighRecipe::linear("x", 1.0f, 0).sigmas.empty());
}

TEST(GoodHighRecipes, NamedFullRecipesNeedTheirOwnGuidanceAndExactSigmas) {
  EXPECT_TRUE(GoodHighRecipe::full(4.0f).isNamedFullRecipe());
  EXPECT_TRUE(GoodHighRecipe::ab18(1.0f).isNamedFullRecipe());
  EXPECT_TRUE(GoodHighRecipe::teacherQuadrature18(7.5f).isNamedFullRecipe());
  for (float g : {0.5f, INFINITY, NAN}) EXPECT_FALSE(GoodHighRecipe::full(g).isNamedFullRecipe()) << g;
  GoodHighRecipe nudged = GoodHighRecipe::full(4.0f);
  nudged.sigmas[10] = std::nextafter(nudged.sigmas[10], 1.0f);
  EXPECT_FALSE(nudged.isNamedFullRecipe());
  EXPECT_FALSE(GoodHighRecipe::fixedEuler.isNamedFullRecipe());
}

TEST(GoodHighRecipes, RecipeValidation) {
  auto outcome = [](const GoodHighRecipe& r, std::int64_t steps) -> bool {
    try {
      r.validate(steps);
      return true;
    } catch (const GoodHighRouteError& e) {
      EXPECT_EQ(Kind::invalidRecipe, e.kind());
      return false;
    }
  };
  EXPECT_TRUE(outcome(GoodHighRecipe::fixedEuler, 6));
  EXPECT_FALSE(outcome(GoodHighRecipe::fixedEuler, 5));
  GoodHighRecipe renamed = GoodHighRecipe::fixedEuler;
  renamed.id = "recipe-b";
  EXPECT_FALSE(outcome(renamed, 6));
  EXPECT_FALSE(outcome(GoodHighRecipe::full(0.5f), 40));
  EXPECT_TRUE(outcome(GoodHighRecipe::full(4.0f), 40));
  EXPECT_FALSE(outcome(GoodHighRecipe::full(4.0f), 39));
  GoodHighRecipe terminal = GoodHighRecipe::dynamicExponentialEuler;
  terminal.terminalSigma = 0.1f;
  EXPECT_FALSE(outcome(terminal, 6));
}

TEST(GoodHighRecipes, DynamicSigmas) {
  std::vector<float> sigmas = GoodHighRecipe::dynamicExponentialEuler.dynamicSigmas(1024, 1024);
  ASSERT_EQ(7u, sigmas.size());
  EXPECT_EQ(1.0f, sigmas.front());
  EXPECT_EQ(0.0f, sigmas.back());
  const double approx[] = {1.0, 0.96775, 0.93336, 0.85719, 0.66676, 0.40010, 0.0};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(approx[i], sigmas[i], 2e-5) << i;

  // 256 x 256: n = 256 and mu = 0.5, so e^0.5 drives the shift.
  std::vector<float> small = GoodHighRecipe::dynamicExponentialEuler.dynamicSigmas(256, 256);
  float e = expf(0.5f);
  EXPECT_NEAR(e / (e + (1.0f / 0.25f - 1.0f)), small[5], 1e-6);

  auto kindOf = [](std::int64_t w, std::int64_t h) -> std::string {
    try {
      GoodHighRecipe::dynamicExponentialEuler.dynamicSigmas(w, h);
      return "ok";
    } catch (const GoodHighRouteError& e) {
      return e.what();
    } catch (const GoodHighModelContractError& e) {
      return e.what();
    }
  };
  EXPECT_EQ("invalidGeometry", kindOf(1000, 1000));
  EXPECT_EQ("invalidRecipe", kindOf(16384, 16384));
  EXPECT_EQ("invalidImageGeometry", kindOf(224, 1024));
  EXPECT_THROW(GoodHighRecipe::fixedEuler.dynamicSigmas(1024, 1024), GoodHighRouteError);
}

TEST(GoodHighGeometry, TokenCounts) {
  EXPECT_EQ(4096, GoodHighModelGeometry::imageTokenCount(1024, 1024));
  EXPECT_EQ(256, GoodHighModelGeometry::imageTokenCount(256, 256));
  EXPECT_EQ(1048576, GoodHighModelGeometry::imageTokenCount(16384, 16384));
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{1000, 1024}, {240, 1024}, {1024, 16400}, {-1024, 1024}}) {
    EXPECT_THROW(GoodHighModelGeometry::imageTokenCount(w, h), GoodHighModelContractError) << w << "x" << h;
  }
}

TEST(GoodHighRoutes, TurboRecipeAcrossPrecisions) {
  for (GoodHighPrecision precision : Platform::Json::allCases<GoodHighPrecision>()) {
    GoodHighRoute route = turboRoute();
    route.pack.precision = precision;
    bool refused = precision == GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder ||
                   precision == GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder ||
                   precision == GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder;
    EXPECT_EQ(refused ? std::optional<Kind>(Kind::invalidAdapter) : std::nullopt, check(route))
        << Platform::Json::rawValue(precision);
  }
}

TEST(GoodHighRoutes, ChecksInOrder) {
  using Edit = std::function<void(GoodHighRoute&)>;
  struct Case {
    const char* name;
    GoodHighRoute base;
    Edit edit;
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"turbo at 1040 passes", turboRoute(), [](GoodHighRoute& r) { r.width = 1040; }, std::nullopt},
      {"dynamic at 1040", turboRoute(),
       [](GoodHighRoute& r) {
         r.width = 1040;
         r.recipe = GoodHighRecipe::dynamicExponentialEuler;
       },
       Kind::invalidGeometry},
      {"full at 1040", fullRoute(), [](GoodHighRoute& r) { r.width = 1040; }, Kind::invalidGeometry},
      {"five steps", turboRoute(), [](GoodHighRoute& r) { r.steps = 5; }, Kind::invalidRecipe},
      {"side too small", turboRoute(), [](GoodHighRoute& r) { r.height = 240; }, Kind::invalidGeometry},
      {"four adapters", turboRoute(),
       [](GoodHighRoute& r) {
         for (int i = 0; i < 4; ++i) r.adapters.push_back({"a" + std::to_string(i), 1.0f, 1, {}});
       },
       Kind::invalidGeometry},
      {"four broken adapters are still geometry", turboRoute(),
       [](GoodHighRoute& r) { r.adapters.assign(4, GoodHighAdapterIdentity{"", NAN, 0, {}}); }, Kind::invalidGeometry},
      {"full adapter without source",
       GoodHighRoute{{GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE}, GoodHighRecipe::full(4.0f), 1024, 1024, 40, {}, {}},
       [](GoodHighRoute& r) { r.adapters.push_back({"a", 1.0f, 1, {}}); }, Kind::invalidAdapter},
      {"distilled merged must be turbo", fullRoute(),
       [](GoodHighRoute& r) { r.pack.precision = GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder; },
       Kind::invalidAdapter},
      {"execution on turbo", turboRoute(), [](GoodHighRoute& r) { r.execution = GoodHighExecution{6, 6}; },
       Kind::requestMismatch},
      {"full execution with guidance", fullRoute(4.0f), [](GoodHighRoute& r) { r.execution = GoodHighExecution{40, 80}; },
       std::nullopt},
      {"full execution forwards wrong", fullRoute(4.0f),
       [](GoodHighRoute& r) { r.execution = GoodHighExecution{40, 40}; }, Kind::requestMismatch},
      {"full execution without guidance", fullRoute(1.0f),
       [](GoodHighRoute& r) { r.execution = GoodHighExecution{40, 40}; }, std::nullopt},
      {"same names", turboRoute(),
       [](GoodHighRoute& r) { r.adapters = {{"a", 1.0f, 1, {}}, {"a", 0.5f, 2, {}}}; }, Kind::duplicateAdapter},
      {"same source paths", turboRoute(),
       [](GoodHighRoute& r) { r.adapters = {{"a", 1.0f, 1, source("/x.luw")}, {"b", 1.0f, 1, source("/x.luw")}}; },
       Kind::duplicateAdapter},
      {"rank 0", turboRoute(),
       [](GoodHighRoute& r) {
         auto s = source("/x");
         s.rank = 0;
         r.adapters = {{"a", 1.0f, 1, s}};
       },
       Kind::invalidAdapter},
      {"rank 1025", turboRoute(),
       [](GoodHighRoute& r) {
         auto s = source("/x");
         s.rank = 1025;
         r.adapters = {{"a", 1.0f, 1, s}};
       },
       Kind::invalidAdapter},
      {"rank 1024", turboRoute(),
       [](GoodHighRoute& r) {
         auto s = source("/x");
         s.rank = 1024;
         r.adapters = {{"a", 1.0f, 1, s}};
       },
       std::nullopt},
      {"alpha 0", turboRoute(),
       [](GoodHighRoute& r) {
         auto s = source("/x");
         s.alpha = 0;
         r.adapters = {{"a", 1.0f, 1, s}};
       },
       Kind::invalidAdapter},
      {"size 0", turboRoute(),
       [](GoodHighRoute& r) {
         auto s = source("/x");
         s.bytes = 0;
         r.adapters = {{"a", 1.0f, 1, s}};
       },
       Kind::invalidAdapter},
      {"relative path", turboRoute(), [](GoodHighRoute& r) { r.adapters = {{"a", 1.0f, 1, source("x.luw")}}; },
       Kind::invalidAdapter},
      {"turbo adapter", turboRoute(), [](GoodHighRoute& r) { r.adapters = {GoodHighTurbo::adapterIdentity()}; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    GoodHighRoute route = c.base;
    c.edit(route);
    EXPECT_EQ(c.expected, check(route)) << c.name;
  }
}

TEST(GoodHighRoutes, JsonForms) {
  GoodHighRoute route = fullRoute(4.0f);
  route.pack.precision = GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE;
  route.adapters = {{"style", 0.75f, 12, source("/adapters/style.luw")}, GoodHighTurbo::adapterIdentity()};
  route.execution = GoodHighExecution{40, 80};
  Platform::Json::Value json = encode(route);
  EXPECT_FALSE(json["adapters"][1].contains("source"));
  EXPECT_EQ("native-int8g32-text-h256-dit-bf16-vae", json["pack"]["precision"]);
  EXPECT_EQ(route, decode<GoodHighRoute>(parse(dump(json))));

  json.erase("execution");
  EXPECT_FALSE(decode<GoodHighRoute>(json).execution);
  // Reading does not validate.
  json["steps"] = 3;
  EXPECT_EQ(3, decode<GoodHighRoute>(json).steps);

  auto adapter = decode<GoodHighAdapterIdentity>(parse(R"({"strength":1,"moduleCount":227})"));
  EXPECT_EQ(GoodHighTurbo::adapterIdentity(), adapter);
  EXPECT_THROW(decode<GoodHighAdapterIdentity>(parse(R"({"name":"x","moduleCount":2})")), DecodingError);

  // The legacy identifier reads as the distilled merged precision and is never written.
  GoodHighPackIdentity legacy =
      decode<GoodHighPackIdentity>(Platform::Json::Value{{"precision", LegacyIdentifiers::goodHighPrecision()}});
  EXPECT_EQ(GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder, legacy.precision);
  EXPECT_EQ(R"({"precision":"native-bf16-distilled-merged-text-bf16-dit-fp16-encoder-bf16-decoder"})",
            dump(encode(legacy)));
  EXPECT_FALSE(Platform::Json::fromRawValue<GoodHighPrecision>(LegacyIdentifiers::goodHighPrecision()));
  try {
    decode<GoodHighPrecision>(parse(R"("native-fp4")"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_STREQ("Unknown image precision: native-fp4", e.what());
  }
  EXPECT_EQ(3u, vaePackVersion(GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder));
  EXPECT_EQ(3u, ditPackVersion(GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder));
  EXPECT_FALSE(textFormat(GoodHighPrecision::int8ConvRotBF16));
  EXPECT_TRUE(turboRoute().usesTurboRecipe());
  EXPECT_FALSE(fullRoute().usesTurboRecipe());
}

}  // namespace
