#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "LumoraApp/ImageModelRegistry.h"
#include "Platform/Foundation/Resources.h"
#include "Platform/Json/Json.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Lumora::ImageModelRegistry;
using Model = ImageModelRegistry::Model;
using Json = Platform::Json::Value;

// A valid registry with one model of every engine, as JSON to be changed case by case.
Json baseRegistry() {
  return Json::parse(R"({"models": [
    {"id": "std", "role": "standard", "engine": "diri2", "dir": "diri2-realism",
     "steps": {"default": 12, "min": 1, "max": 12}, "recipes": ["installed-euler"]},
    {"id": "classic", "role": "edit", "engine": "castoraVude", "dir": "castoraflow-turbo", "steps": 4},
    {"id": "gh", "role": "quality", "engine": "goodHigh", "dir": "lumora-good-high",
     "steps": {"default": 6, "min": 1, "max": 40},
     "recipes": [{"id": "turbo6", "steps": 6}, "tq18", {"id": "euler40", "steps": 40, "means": "full"}],
     "guidance": {"values": [1.0, 2.5]},
     "capabilities": {"negativePrompt": true, "upscale": ["none", "realESRGAN2x"], "edit": true}},
    {"id": "fast", "role": "fast", "engine": "fluxKlein4B", "dir": "flux-klein4b", "steps": 4},
    {"id": "video", "role": "video", "engine": "vuzedozH3", "dir": "vuzedoz-h3"}
  ]})");
}

std::vector<Model> decode(const Json& json) { return ImageModelRegistry::fromJson(json, {}).models; }

TEST(ImageModelRegistryTests, DecodesTheShortFormsAndDefaults) {
  const auto models = decode(baseRegistry());
  ASSERT_EQ(5u, models.size());
  EXPECT_EQ((ImageModelRegistry::Steps{4, 4, 4}), models[1].steps);
  const auto& recipes = *models[2].recipes;
  EXPECT_EQ((ImageModelRegistry::Recipe{"tq18", std::nullopt, std::nullopt}), recipes[1]);
  EXPECT_EQ((ImageModelRegistry::Recipe{"euler40", 40, "full"}), recipes[2]);
  EXPECT_EQ((std::vector<float>{1.0f, 2.5f}), models[2].guidance->values);
  EXPECT_FALSE(models[0].capabilities);
  EXPECT_FALSE(models[4].steps);
  // Capabilities given without "upscale" mean ["none"].
  auto json = baseRegistry();
  json["models"][0]["capabilities"] = Json::parse(R"({"edit": true})");
  EXPECT_EQ((std::vector<std::string>{"none"}), decode(json)[0].capabilities->upscale);
  EXPECT_TRUE(ImageModelRegistry::isValid(models));

  // Decoding is all or nothing: a wrong type or missing key anywhere fails the whole document.
  const std::vector<std::function<void(Json&)>> broken = {
      [](Json& j) { j["models"][1]["steps"] = Json::parse(R"({"default": 8, "min": 4})"); },
      [](Json& j) { j["models"][1]["steps"] = 4.5; },
      [](Json& j) { j["models"][2]["recipes"][0] = Json::parse(R"({"steps": 6})"); },
      [](Json& j) { j["models"][3].erase("dir"); },
      [](Json& j) { j["models"][4]["role"] = 3; },
      [](Json& j) { j.erase("models"); },
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    Json json = baseRegistry();
    broken[i](json);
    EXPECT_ANY_THROW(decode(json)) << i;
  }
}

TEST(ImageModelRegistryTests, ValidationRejectsTheWholeListOnAnyBrokenRule) {
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"duplicate id", [](Json& j) { j["models"][1]["id"] = "std"; }, false},
      {"empty id", [](Json& j) { j["models"][0]["id"] = ""; }, false},
      {"empty role", [](Json& j) { j["models"][0]["role"] = ""; }, false},
      {"unknown engine", [](Json& j) { j["models"][0]["engine"] = "diri3"; }, false},
      {"dir with a slash", [](Json& j) { j["models"][0]["dir"] = "a/b"; }, false},
      {"dir dot", [](Json& j) { j["models"][0]["dir"] = "."; }, false},
      {"dir dot dot", [](Json& j) { j["models"][0]["dir"] = ".."; }, false},
      {"empty dir", [](Json& j) { j["models"][0]["dir"] = ""; }, false},
      {"dir with a NUL byte", [](Json& j) { j["models"][0]["dir"] = std::string("a\0b", 3); }, false},
      {"second goodHigh in another folder",
       [](Json& j) { j["models"].push_back(Json::parse(R"({"id":"gh2","role":"q","engine":"goodHigh","dir":"other","steps":6})")); },
       false},
      {"second goodHigh in the same folder",
       [](Json& j) {
         j["models"].push_back(Json::parse(R"({"id":"gh2","role":"q","engine":"goodHigh","dir":"lumora-good-high","steps":6})"));
       },
       true},
      {"recipe of another engine", [](Json& j) { j["models"][0]["recipes"] = Json::parse(R"(["turbo6"])"); }, false},
      {"repeated recipe", [](Json& j) { j["models"][2]["recipes"] = Json::parse(R"(["tq18", "tq18"])"); }, false},
      {"recipe steps outside the range",
       [](Json& j) { j["models"][0]["recipes"] = Json::parse(R"([{"id": "installed-euler", "steps": 13}])"); }, false},
      {"picture engine without steps", [](Json& j) { j["models"][3].erase("steps"); }, false},
      {"min 0", [](Json& j) { j["models"][2]["steps"] = Json::parse(R"({"default": 6, "min": 0, "max": 40})"); }, false},
      {"default above max",
       [](Json& j) { j["models"][2]["steps"] = Json::parse(R"({"default": 41, "min": 1, "max": 40})"); }, false},
      {"min above default",
       [](Json& j) { j["models"][2]["steps"] = Json::parse(R"({"default": 6, "min": 7, "max": 40})"); }, false},
      {"one step exactly", [](Json& j) { j["models"][1]["steps"] = 1; }, true},
      {"video with steps", [](Json& j) { j["models"][4]["steps"] = 4; }, false},
      {"video with a recipe", [](Json& j) { j["models"][4]["recipes"] = Json::parse(R"(["installed-euler"])"); }, false},
      {"empty guidance", [](Json& j) { j["models"][2]["guidance"] = Json::object(); }, false},
      {"guidance with min only", [](Json& j) { j["models"][2]["guidance"] = Json::parse(R"({"min": 1})"); }, true},
      {"repeated upscale",
       [](Json& j) { j["models"][2]["capabilities"]["upscale"] = Json::parse(R"(["realESRGAN2x", "realESRGAN2x"])"); },
       false},
      {"unknown upscale", [](Json& j) { j["models"][2]["capabilities"]["upscale"] = Json::parse(R"(["realESRGAN8x"])"); },
       false},
  };
  for (const Case& c : cases) {
    Json json = baseRegistry();
    c.change(json);
    EXPECT_EQ(c.valid, ImageModelRegistry::isValid(decode(json))) << c.label;
  }
  EXPECT_TRUE(ImageModelRegistry::isValid({}));
}

TEST(ImageModelRegistryTests, OverridesApplyWholeOrNotAtAll) {
  const auto base = decode(baseRegistry());
  struct Case {
    const char* label;
    std::string override;
    std::function<void(std::vector<Model>&)> expected;  // none: ignored
  };
  const Case cases[] = {
      {"role, dir and steps",
       R"({"models": [{"id": "gh", "engine": "goodHigh", "role": "best", "dir": "gh-local", "steps": {"default": 18}}],
           "comment": "other top-level keys are ignored"})",
       [](std::vector<Model>& m) {
         m[2].role = "best";
         m[2].dir = "gh-local";
         m[2].steps->defaultSteps = 18;
       }},
      {"later objects see earlier ones",
       R"({"models": [{"id": "std", "steps": 8}, {"id": "fast", "dir": "flux-local"}]})",
       [](std::vector<Model>& m) {
         m[0].steps->defaultSteps = 8;
         m[3].dir = "flux-local";
       }},
      {"not JSON", "{\"models\": [", nullptr},
      {"not an object", "[]", nullptr},
      {"no models", R"({"model": []})", nullptr},
      {"empty models", R"({"models": []})", nullptr},
      {"a model that is not an object", R"({"models": ["std"]})", nullptr},
      {"a key outside the five", R"({"models": [{"id": "std", "name": "Mine"}]})", nullptr},
      {"no id", R"({"models": [{"role": "x"}]})", nullptr},
      {"id not a text", R"({"models": [{"id": 7}]})", nullptr},
      {"repeated id", R"({"models": [{"id": "std", "role": "a"}, {"id": "std", "role": "b"}]})", nullptr},
      {"unknown id", R"({"models": [{"id": "nobody", "role": "x"}]})", nullptr},
      {"engine changed", R"({"models": [{"id": "std", "engine": "goodHigh"}]})", nullptr},
      {"role not a text", R"({"models": [{"id": "std", "role": 1}]})", nullptr},
      {"steps with another key", R"({"models": [{"id": "std", "steps": {"default": 8, "max": 9}}]})", nullptr},
      {"steps as a fraction", R"({"models": [{"id": "std", "steps": 8.5}]})", nullptr},
      {"steps as a Boolean", R"({"models": [{"id": "std", "steps": true}]})", nullptr},
      {"steps on a model without steps", R"({"models": [{"id": "video", "steps": 4}]})", nullptr},
      {"steps beyond the range", R"({"models": [{"id": "std", "steps": 30}]})", nullptr},
      {"unsafe dir", R"({"models": [{"id": "std", "dir": "../escape"}]})", nullptr},
      // The first valid object must not stay applied when a later one fails.
      {"valid then invalid", R"({"models": [{"id": "std", "role": "changed"}, {"id": "nobody"}]})", nullptr},
  };
  for (const Case& c : cases) {
    const auto adjusted = ImageModelRegistry::applyingOverrides(c.override, base);
    if (!c.expected) {
      EXPECT_FALSE(adjusted) << c.label;
      continue;
    }
    std::vector<Model> expected = base;
    c.expected(expected);
    EXPECT_EQ(expected, adjusted) << c.label;
  }

  // Moving one of two models of an engine would split the engine's folder; moving both is fine.
  Json two = baseRegistry();
  two["models"].push_back(Json::parse(R"({"id":"gh2","role":"q","engine":"goodHigh","dir":"lumora-good-high","steps":6})"));
  const auto pair = decode(two);
  EXPECT_FALSE(ImageModelRegistry::applyingOverrides(R"({"models": [{"id": "gh2", "dir": "moved"}]})", pair));
  const auto moved =
      ImageModelRegistry::applyingOverrides(R"({"models": [{"id": "gh", "dir": "moved"}, {"id": "gh2", "dir": "moved"}]})", pair);
  ASSERT_TRUE(moved);
  EXPECT_EQ("moved", ImageModelRegistry::directory("goodHigh", *moved));
}

TEST(ImageModelRegistryTests, LoadFallsBackWholeAndLooksUpTheFirstFolderOfAnEngine) {
  TestSupport::TemporaryDirectory dir;
  const fs::path resource = dir / "lumora-models.json";
  const fs::path overrideFile = dir / "Lumora" / "models.json";
  const std::string goodOverride = R"({"models": [{"id": "fast", "dir": "flux-mine"}]})";
  TestSupport::writeFile(overrideFile, goodOverride);

  // Without the resource there is no registry, and the override is not consulted.
  EXPECT_TRUE(ImageModelRegistry::load(std::nullopt, overrideFile).empty());
  EXPECT_TRUE(ImageModelRegistry::load(dir / "absent.json", overrideFile).empty());

  // A resource that does not decode or validate, or lists no models, gives no registry either.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"models": []})"),
                                std::string(R"({"models": [{"id": "x", "role": "r", "engine": "diri2", "dir": "d"}]})")}) {
    TestSupport::writeFile(resource, bad);
    EXPECT_TRUE(ImageModelRegistry::load(resource, overrideFile).empty()) << bad;
  }

  TestSupport::writeFile(resource, Platform::Json::dump(baseRegistry()));
  auto models = ImageModelRegistry::load(resource, overrideFile);
  EXPECT_EQ("flux-mine", ImageModelRegistry::directory("fluxKlein4B", models));
  // A missing or invalid override leaves the registry as shipped.
  for (const std::string& bad : {std::string("{"), std::string(R"({"models": [{"id": "fast", "dir": "a/b"}]})")}) {
    TestSupport::writeFile(overrideFile, bad);
    EXPECT_EQ(decode(baseRegistry()), ImageModelRegistry::load(resource, overrideFile)) << bad;
  }
  fs::remove(overrideFile);
  EXPECT_EQ(decode(baseRegistry()), ImageModelRegistry::load(resource, overrideFile));

  // The folder of the first model of an engine; none for an engine the list lacks.
  Json two = baseRegistry();
  two["models"].push_back(
      Json::parse(R"({"id":"std2","role":"s","engine":"diri2","dir":"diri2-realism","steps":4,"name":"second"})"));
  models = decode(two);
  EXPECT_EQ("diri2-realism", ImageModelRegistry::directory("diri2", models));
  EXPECT_EQ(std::nullopt, ImageModelRegistry::directory("Diri2", models));
  EXPECT_EQ(std::nullopt, ImageModelRegistry::directory("diri2", {}));
}

// The registry the application ships must pass its own rules and name the library's folders.
TEST(ImageModelRegistryTests, ShippedRegistryIsValidAndNamesTheLibraryFolders) {
  const fs::path resource = Platform::Resources::resourcesDirectory() / "lumora-models.json";
  const auto models = ImageModelRegistry::load(resource, std::nullopt);
  ASSERT_FALSE(models.empty());
  const std::pair<const char*, const char*> folders[] = {{"diri2", "diri2-realism"},
                                                         {"goodHigh", "lumora-good-high"},
                                                         {"castoraVude", "castoraflow-turbo"},
                                                         {"vuzedozH3", "vuzedoz-h3"},
                                                         {"fluxKlein4B", "flux-klein4b"}};
  for (const auto& [engine, folder] : folders) EXPECT_EQ(folder, ImageModelRegistry::directory(engine, models)) << engine;
  // This process's registry is the shipped one adjusted by the (absent) override.
  EXPECT_EQ(models, ImageModelRegistry::loadedModels());
}

}  // namespace
