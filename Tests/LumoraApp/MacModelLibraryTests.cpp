#include <gtest/gtest.h>

#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/MacStorageLocations.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::MacModelPackLocation;
using Engine = Lumora::MacModelLibrary::Engine;

class ModelLibrary : public PackTest::CleanHome {
 protected:
  static fs::path models() { return PackTest::home() / "Models"; }
};

// A registry model of `engine` kept in the folder `dir` (the other fields play no part here).
Lumora::ImageModelRegistry::Model registered(const char* id, const char* engine, const char* dir) {
  Lumora::ImageModelRegistry::Model model;
  model.id = id;
  model.role = "test";
  model.engine = engine;
  model.dir = dir;
  return model;
}

TEST_F(ModelLibrary, EngineFoldersComeFromTheRegistryOrTheirDefaults) {
  const std::vector<std::pair<Engine, const char*>> defaults = {{Engine::diri2, "diri2-realism"},
                                                                {Engine::goodHigh, "lumora-good-high"},
                                                                {Engine::castoraVude, "castoraflow-turbo"},
                                                                {Engine::vuzedozH3, "vuzedoz-h3"},
                                                                {Engine::fluxKlein4B, "flux-klein4b"}};
  for (const auto& [engine, name] : defaults) {
    EXPECT_EQ(Lumora::MacModelLibrary::directory(engine, {}), models() / name) << "no registry";
    // The shipped registry names the same folders, and the process's registry is the shipped one.
    EXPECT_EQ(Lumora::MacModelLibrary::directory(engine), models() / name);
  }

  const std::vector<Lumora::ImageModelRegistry::Model> custom = {
      registered("gh", "goodHigh", "gh-custom"), registered("gh2", "goodHigh", "second"), registered("std", "diri2", "d2")};
  EXPECT_EQ(Lumora::MacModelLibrary::directory(Engine::goodHigh, custom), models() / "gh-custom") << "the first model wins";
  EXPECT_EQ(Lumora::MacModelLibrary::directory(Engine::diri2, custom), models() / "d2");
  EXPECT_EQ(Lumora::MacModelLibrary::directory(Engine::castoraVude, custom), models() / "castoraflow-turbo");
  EXPECT_FALSE(fs::exists(models())) << "nothing is created";
}

TEST_F(ModelLibrary, RegistryFolderNamesMustBeOnePlainName) {
  for (const char* unsafe : {"..", ".", "", "../outside", "a/b", "/abs", "bad\nname"}) {
    EXPECT_EQ(Lumora::MacModelLibrary::directory(Engine::goodHigh, {registered("gh", "goodHigh", unsafe)}),
              models() / "lumora-good-high")
        << unsafe;
  }
  EXPECT_EQ(Lumora::MacModelLibrary::directory(Engine::goodHigh, {registered("gh", "goodHigh", "gh v2")}),
            models() / "gh v2");
}

TEST_F(ModelLibrary, LocationsNameTheirPackFolderAndInstallRoot) {
  const auto diri2 = MacModelPackLocation::library(Engine::diri2, "2026-09-14-varerara-merge");
  EXPECT_EQ(diri2.packFolder(), models() / "diri2-realism/packs/2026-09-14-varerara-merge");
  EXPECT_EQ(diri2.installRoot(), models() / "diri2-realism");

  const auto goodHigh = MacModelPackLocation::library(Engine::goodHigh, "");
  EXPECT_EQ(goodHigh.packFolder(), models() / "lumora-good-high") << "the whole engine folder";
  EXPECT_EQ(goodHigh.installRoot(), models()) << "the library folder itself";

  const auto castora = MacModelPackLocation::library(Engine::castoraVude, "castora-turbo-realaesthetics-060");
  EXPECT_EQ(castora.packFolder(), models() / "castoraflow-turbo/castora-turbo-realaesthetics-060");
  EXPECT_EQ(castora.installRoot(), models() / "castoraflow-turbo");
  PackTest::writeSized(models() / "castoraflow-turbo/older-name/pack.json", 2);
  EXPECT_EQ(castora.packFolder(), models() / "castoraflow-turbo/older-name") << "a renamed pack is still found";

  const auto video = MacModelPackLocation::library(Engine::vuzedozH3, "vuzedoz-h3");
  PackTest::writeSized(models() / "vuzedoz-h3/renamed" / Lumora::videoPackManifestName(), 2);
  EXPECT_EQ(video.packFolder(), models() / "vuzedoz-h3/renamed");

  EXPECT_EQ(MacModelPackLocation::flux().packFolder(), Lumora::MacStorageLocations().support / "FluxKlein4BPacks");
  EXPECT_EQ(MacModelPackLocation::flux().installRoot(), MacModelPackLocation::flux().packFolder());
  EXPECT_EQ(Lumora::MacStorageLocations().support, fs::path(std::getenv("XDG_DATA_HOME")) / "Lumora");
}

TEST_F(ModelLibrary, ResolvingPrefersTheNamedCandidateThenTheOnlyOne) {
  TestSupport::TemporaryDirectory parent("resolve");
  auto pack = [&](const char* name, bool manifest) {
    fs::create_directories(parent / name);
    if (manifest) PackTest::writeSized(parent / name / "m.json", 1);
  };
  const auto resolve = [&](const char* preferred) { return Lumora::resolvePackFolder(parent.path(), preferred, "m.json"); };

  EXPECT_EQ(Lumora::resolvePackFolder(parent / "absent", "p", "m.json"), parent / "absent/p");
  pack("pack-a", true);
  EXPECT_EQ(resolve("pack-c"), parent / "pack-a") << "the only candidate";
  pack("pack-c", false);
  EXPECT_EQ(resolve("pack-c"), parent / "pack-a") << "an empty folder is no candidate";
  pack(".downloading-pack-d", true);
  EXPECT_EQ(resolve("pack-c"), parent / "pack-a") << "hidden folders are never candidates";
  pack("pack-b", true);
  EXPECT_EQ(resolve("pack-c"), parent / "pack-c") << "two candidates: the preferred name, existing or not";
  EXPECT_EQ(resolve("pack-b"), parent / "pack-b");
  EXPECT_EQ(Lumora::resolvePackFolder(parent.path(), "pack-c", std::nullopt), parent / "pack-c")
      << "without a manifest name every visible folder is a candidate";

  TestSupport::TemporaryDirectory linked("resolve-link");
  fs::create_directories(linked / "real");
  PackTest::writeSized(linked / "real/m.json", 1);
  TestSupport::TemporaryDirectory holder("resolve-holder");
  fs::create_directory_symlink(linked / "real", holder / "via-link");
  EXPECT_EQ(Lumora::resolvePackFolder(holder.path(), "x", "m.json"), holder / "via-link") << "a link to a folder counts";
}

TEST_F(ModelLibrary, SupersededPacksGoButNothingElse) {
  TestSupport::TemporaryDirectory parent("superseded");
  PackTest::writeSized(parent / "old-1/m.json", 1);
  PackTest::writeSized(parent / "old-2/m.json", 1);
  PackTest::writeSized(parent / "keep/m.json", 1);
  PackTest::writeSized(parent / "no-manifest/other", 1);
  PackTest::writeSized(parent / "plain-file", 1);
  PackTest::writeSized(parent / ".downloading-x/m.json", 1);
  TestSupport::TemporaryDirectory elsewhere("superseded-target");
  PackTest::writeSized(elsewhere / "m.json", 1);
  fs::create_directory_symlink(elsewhere.path(), parent / "linked");

  PackTest::FailingRemovals files;
  files.failing = {parent / "old-2"};
  const auto failures = Lumora::removeSupersededPacks(parent.path(), "keep", "m.json", files);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Superseded pack not removed at " + (parent / "old-2").string() + ": remove failed at " +
                             (parent / "old-2").string() + ": Device or resource busy");
  EXPECT_EQ(PackTest::tree(parent.path()),
            (std::set<std::string>{".downloading-x/", ".downloading-x/m.json", "keep/", "keep/m.json", "no-manifest/",
                                   "no-manifest/other", "old-2/", "old-2/m.json", "plain-file"}));
  EXPECT_TRUE(fs::exists(elsewhere / "m.json")) << "a linked pack is unlinked, its target kept";
  EXPECT_TRUE(Lumora::removeSupersededPacks(parent / "absent", "keep", "m.json").empty());
}

}  // namespace
