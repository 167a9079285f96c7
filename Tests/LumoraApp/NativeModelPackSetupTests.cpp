#include <gtest/gtest.h>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackSetup.h"
#include "LumoraApp/PackMetadata.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::NativeModelPackError;
using PackTest::expectThrows;
constexpr std::uint64_t MiB = 1ull << 20;

class NativeSetup : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory resources{"setup-bundle"};
  TestSupport::TemporaryDirectory picked{"setup-picked"};
  Lumora::NativeModelPackManifest shipped = PackTest::manifest(
      {{"runtime/lumora-worker", 5, "helper"}, {"weights/dit.blob", 20 * MiB, "dit"}}, "2026-09-14-varerara-merge");

  Lumora::NativeModelPackLocator locator() {
    TestSupport::writeFile(resources / "native-model-pack.lumeta", Lumora::makeMetadataContainer(PackTest::json(shipped)));
    Lumora::NativeModelPackLocator made;
    made.storeRoot = Lumora::MacModelLibrary::directory(Lumora::MacModelLibrary::Engine::diri2);
    made.bundledResources = resources.path();
    return made;
  }
  static fs::path installedPack() {
    return PackTest::home() / "Models/diri2-realism/packs/2026-09-14-varerara-merge";
  }
};

TEST_F(NativeSetup, DescribesTheStandardPack) {
  auto setup = Lumora::makeNativeModelPackSetup(locator());
  ASSERT_TRUE(setup.operation);
  EXPECT_EQ(setup.operation->kind, Lumora::MacModelDownloadKind::standard);
  EXPECT_EQ(setup.operation->location,
            Lumora::MacModelPackLocation::library(Lumora::MacModelLibrary::Engine::diri2, "2026-09-14-varerara-merge"));
  EXPECT_EQ(setup.folderPicker.panel, std::nullopt);
}

TEST_F(NativeSetup, InstallsFromThePickedFolderOrItsModelPackSubfolder) {
  auto setup = Lumora::makeNativeModelPackSetup(locator());
  EXPECT_EQ(setup.packSource(picked.path()), picked.path());
  PackTest::writePack(picked / "ModelPack", shipped);
  const fs::path source = setup.packSource(picked.path());
  EXPECT_EQ(source, picked / "ModelPack");

  std::vector<std::uint64_t> progress;
  const auto failures = setup.operation->installer(
      source, [&](std::uint64_t done, std::uint64_t, const std::string&) { progress.push_back(done); }, {});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(progress.back(), 20 * MiB + 5);
  EXPECT_EQ(fs::file_size(installedPack() / "weights/dit.blob"), 20 * MiB);
  EXPECT_EQ(locator().resolve()->root, installedPack());
}

TEST_F(NativeSetup, WithoutAnExpectedManifestEveryInstallFails) {
  auto setup = Lumora::makeNativeModelPackSetup(std::nullopt);
  PackTest::writePack(picked.path(), shipped);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(expectThrows<NativeModelPackError>([&] { setup.operation->installer(picked.path(), {}, {}); }),
              NativeModelPackError::missingFile("native-model-pack.json"));
  }
  Lumora::NativeModelPackLocator empty;
  empty.bundledResources = resources.path();
  auto unreadable = Lumora::makeNativeModelPackSetup(empty);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { unreadable.operation->installer(picked.path(), {}, {}); }),
            NativeModelPackError::missingFile("native-model-pack.json"));
  EXPECT_FALSE(fs::exists(PackTest::home() / "Models"));
}

TEST_F(NativeSetup, TheManifestIsReadOnceWhenTheSetupIsMade) {
  auto setup = Lumora::makeNativeModelPackSetup(locator());
  fs::remove(resources / "native-model-pack.lumeta");
  PackTest::writePack(picked.path(), shipped);
  EXPECT_TRUE(setup.operation->installer(picked.path(), {}, {}).empty());
}

TEST_F(NativeSetup, CancellingTheAwaitingCallerCancelsTheDetachedWork) {
  auto setup = Lumora::makeNativeModelPackSetup(locator());
  PackTest::writePack(picked.path(), shipped);
  std::stop_source caller;
  int reports = 0;
  EXPECT_THROW(setup.operation->installer(
                   picked.path(),
                   [&](auto, auto, const auto&) {
                     ++reports;
                     caller.request_stop();
                   },
                   caller.get_token()),
               LumoraCore::CancellationError);
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(fs::exists(installedPack()));
  for (const auto& entry : fs::directory_iterator(PackTest::home() / "Models/diri2-realism")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".installing-")) << entry.path();
  }
}

TEST(RunDetached, ResultsAndErrorsComeBack) {
  EXPECT_EQ(Lumora::runDetachedUserInitiated([](std::stop_token) { return std::vector<std::string>{"a"}; }, {}),
            std::vector<std::string>{"a"});
  EXPECT_THROW(Lumora::runDetachedUserInitiated(
                   [](std::stop_token) -> std::vector<std::string> { throw NativeModelPackError::notInstalled(); }, {}),
               NativeModelPackError);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(Lumora::runDetachedUserInitiated(
                [](std::stop_token own) { return std::vector<std::string>{own.stop_requested() ? "stopped" : "running"}; },
                stopped.get_token()),
            std::vector<std::string>{"stopped"});
}

}  // namespace
