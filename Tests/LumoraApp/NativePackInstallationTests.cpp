#include <gtest/gtest.h>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackInstallation.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::NativeModelPackError;
using Lumora::NativeModelPackStore;
using PackTest::expectThrows;

class StoreInstallation : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory root{"store-install"};
  TestSupport::TemporaryDirectory source{"picked"};
  Lumora::NativeModelPackManifest expected = PackTest::smallManifest("v2");
  NativeModelPackStore store{Platform::FileManager::defaultManager(), root / "store"};
  fs::path packs() const { return root / "store/packs"; }

  Lumora::NativeModelPackInstallResult install() { return Lumora::installNativeModelPack(source.path(), expected, store); }
  std::set<std::string> storeTree() const { return PackTest::tree(root / "store"); }
};

TEST_F(StoreInstallation, CopiesAPickedFolderIntoTheStore) {
  PackTest::writePack(source.path(), expected);
  std::uint64_t lastDone = 0;
  auto result = Lumora::installNativeModelPack(source.path(), expected, store,
                                               [&](std::uint64_t done, std::uint64_t total, const std::string&) {
                                                 EXPECT_EQ(total, 20u);
                                                 lastDone = done;
                                               });
  EXPECT_EQ(lastDone, 20u);
  EXPECT_EQ(result.resolution.root, packs() / "v2");
  EXPECT_EQ(result.resolution.manifest, expected);
  EXPECT_TRUE(result.cleanupFailures.empty());
  EXPECT_EQ(TestSupport::readFile(packs() / "v2/native-model-pack.json"), PackTest::json(expected))
      << "the manifest bytes as read from the source";
  EXPECT_EQ(store.resolve(expected).root, packs() / "v2");
  for (const auto& entry : fs::directory_iterator(root / "store")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".installing-")) << entry.path();
  }
  EXPECT_TRUE(fs::exists(source / "runtime/lumora-worker")) << "the source is copied, not moved";
}

TEST_F(StoreInstallation, ASourceOfAnotherIdentityIsRefusedBeforeAnythingIsCreated) {
  auto other = expected;
  other.redistributionGate = "different";
  PackTest::writePack(source.path(), other);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { install(); }), NativeModelPackError::packIdentityMismatch());
  EXPECT_FALSE(fs::exists(root / "store"));

  fs::remove_all(source.path());
  PackTest::writePack(source.path(), expected);
  PackTest::writeSized(source / "runtime/stray.log", 1);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { install(); }), NativeModelPackError::unexpectedFile("runtime/stray.log"));
  EXPECT_FALSE(fs::exists(root / "store"));
}

TEST_F(StoreInstallation, AnIntactInstalledPackIsKeptWithoutCopying) {
  PackTest::writePack(source.path(), expected);
  install();
  const auto written = fs::last_write_time(packs() / "v2/weights/dit/layer-00.bin");
  fs::remove(source / "weights/dit/layer-00.bin");
  PackTest::writeSized(source / "weights/dit/layer-00.bin", 12);
  auto again = install();
  EXPECT_EQ(again.resolution.root, packs() / "v2");
  EXPECT_TRUE(again.cleanupFailures.empty());
  EXPECT_EQ(fs::last_write_time(packs() / "v2/weights/dit/layer-00.bin"), written);

  PackTest::writeSized(packs() / "v2/weights/dit/layer-00.bin", 11);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { install(); }),
            NativeModelPackError::fileSizeMismatch("weights/dit/layer-00.bin"))
      << "a matching pack with damaged files is not silently replaced";
}

TEST_F(StoreInstallation, ANewVersionSupersedesTheOldOne) {
  auto older = PackTest::smallManifest("v1");
  PackTest::writePack(packs() / "v1", older);
  PackTest::writeSized(packs() / "notes/readme.txt", 1);
  PackTest::writePack(source.path(), expected);
  auto result = install();
  EXPECT_EQ(result.resolution.root, packs() / "v2");
  EXPECT_FALSE(fs::exists(packs() / "v1"));
  EXPECT_TRUE(fs::exists(packs() / "notes/readme.txt")) << "folders without a manifest are not packs";
}

TEST_F(StoreInstallation, AnInstalledPackOfAnotherIdentityAtTheSameVersionIsReplaced) {
  auto stale = expected;
  stale.redistributionGate = "stale";
  PackTest::writePack(packs() / "v2", stale);
  PackTest::writePack(source.path(), expected);
  EXPECT_EQ(install().resolution.manifest, expected);
  EXPECT_EQ(store.resolve(expected).root, packs() / "v2");
}

TEST_F(StoreInstallation, ADestinationLinkIsRefusedBeforeStaging) {
  PackTest::writePack(source.path(), expected);
  TestSupport::TemporaryDirectory elsewhere("elsewhere");
  fs::create_directories(packs());
  fs::create_directory_symlink(elsewhere.path(), packs() / "v2");
  EXPECT_STREQ(expectThrows<Lumora::NativeModelPackDirectoryInstaller::InstallError>([&] { install(); }).what(),
               ("The model pack contains a symbolic link at " + (packs() / "v2").string() + ".").c_str());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(storeTree(), (std::set<std::string>{"packs/", "packs/v2"}));
}

TEST_F(StoreInstallation, CancellationRemovesTheStagingFolder) {
  PackTest::writePack(source.path(), expected);
  std::stop_source stop;
  EXPECT_THROW(Lumora::installNativeModelPack(
                   source.path(), expected, store, [&](auto, auto, const auto&) { stop.request_stop(); }, stop.get_token()),
               LumoraCore::CancellationError);
  EXPECT_EQ(storeTree(), (std::set<std::string>{"packs/"}));
}

TEST_F(StoreInstallation, VersionsThatAreNotPlainNamesAreRefused) {
  for (const char* version : {"..", "a/b", ".", ""}) {
    auto m = PackTest::smallManifest(version);
    EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::installNativeModelPack(source.path(), m, store); }),
              NativeModelPackError::invalidInventory())
        << version;
  }
}

class DownloadInstallation : public StoreInstallation {
 protected:
  fs::path workspace() const { return root / "store/.downloading-v2"; }
};

TEST_F(DownloadInstallation, PromotesTheWorkspaceItself) {
  PackTest::writePack(workspace(), expected);
  PackTest::writePack(packs() / "v1", PackTest::smallManifest("v1"));
  auto result = Lumora::installDownloadedNativeModelPack(workspace(), PackTest::json(expected), expected, store);
  EXPECT_EQ(result.resolution.root, packs() / "v2");
  EXPECT_FALSE(fs::exists(workspace()));
  EXPECT_FALSE(fs::exists(packs() / "v1"));
}

TEST_F(DownloadInstallation, ManifestBytesMustMatchExactly) {
  PackTest::writePack(workspace(), expected);
  TestSupport::writeFile(workspace() / "native-model-pack.json", Platform::Json::dumpPretty(expected.toJson()));
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] {
              Lumora::installDownloadedNativeModelPack(workspace(), PackTest::json(expected), expected, store);
            }),
            NativeModelPackError::packIdentityMismatch())
      << "same manifest, other formatting";
  EXPECT_TRUE(fs::exists(workspace() / "runtime/lumora-worker"));
}

TEST_F(DownloadInstallation, AnUnverifiableWorkspaceStaysForTheDownloader) {
  PackTest::writePack(workspace(), expected);
  PackTest::writeSized(workspace() / "weights/dit/layer-00.bin.download", 4);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] {
              Lumora::installDownloadedNativeModelPack(workspace(), PackTest::json(expected), expected, store);
            }),
            NativeModelPackError::unexpectedFile("weights/dit/layer-00.bin.download"));
  EXPECT_TRUE(fs::exists(workspace() / "weights/dit/layer-00.bin.download"));
  EXPECT_FALSE(fs::exists(packs() / "v2"));
}

TEST(DownloadInventory, NamesMustNotCollide) {
  using Entry = Lumora::NativeModelPackManifest::FileEntry;
  const auto check = [](std::vector<std::string> paths, std::optional<std::string> manifestName = "native-model-pack.json") {
    std::vector<Entry> files;
    for (auto& path : paths) files.push_back({path, 1, ""});
    try {
      Lumora::validateDownloadInventory(files, manifestName);
      return std::optional<NativeModelPackError::Kind>();
    } catch (const NativeModelPackError& error) {
      return std::optional(error.kind());
    }
  };
  const auto invalid = std::optional(NativeModelPackError::Kind::invalidInventory);
  EXPECT_EQ(check({"runtime/a", "weights/b/c"}), std::nullopt);
  EXPECT_EQ(check({}), invalid);
  EXPECT_EQ(check({"a", "a.download"}), invalid) << "a partial name of another file";
  EXPECT_EQ(check({"a", "a/b"}), invalid) << "a file that is also a folder";
  EXPECT_EQ(check({"a/b/c", "a/b"}), invalid);
  EXPECT_EQ(check({"a.download/x", "a"}), invalid) << "a partial name that is also a folder";
  EXPECT_EQ(check({"native-model-pack.json"}), invalid) << "the manifest name is listed";
  EXPECT_EQ(check({"a"}, "sub/manifest.json"), invalid);
  EXPECT_EQ(check({"a"}, std::nullopt), std::nullopt);
  for (const char* bad : {"a//b", "a/", "./a", "a/./b", "../a", "a/..", "/a", "a\\b", "a\nb", "a\u200Eb", ""}) {
    EXPECT_EQ(check({bad}), invalid) << bad;
  }
  EXPECT_EQ(check({"a", "a"}), invalid);

  EXPECT_EQ(Lumora::validateDownloadInventory({{"a", 3, ""}, {"b", 4, ""}}, std::nullopt), 7u);
  const std::uint64_t largest = (1ull << 63) - 1;
  EXPECT_THROW(
      {
        try {
          Lumora::validateDownloadInventory({{"a", largest, ""}, {"b", largest, ""}, {"c", largest, ""}}, std::nullopt);
        } catch (const NativeModelPackError& error) {
          EXPECT_EQ(error.kind(), NativeModelPackError::Kind::totalBytesMismatch);
          throw;
        }
      },
      NativeModelPackError);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::validateDownloadInventory({{"a", 1ull << 63, ""}}, std::nullopt); }),
            NativeModelPackError::invalidInventory());
}

}  // namespace
