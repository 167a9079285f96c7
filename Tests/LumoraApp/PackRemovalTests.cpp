#include <gtest/gtest.h>

#include "LumoraApp/NativeModelPackDownloadWorkspace.h"
#include "LumoraApp/PackRemoval.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::MacModelDownloadDescriptor;
using Lumora::MacModelDownloadKind;
using Lumora::MacModelPackLocation;
using Lumora::ModelDownloadError;
using Engine = Lumora::MacModelLibrary::Engine;
using PackTest::expectThrows;

class PackRemoval : public PackTest::CleanHome {
 protected:
  Lumora::NativeModelPackManifest shipped = PackTest::smallManifest();
  MacModelPackLocation location = MacModelPackLocation::library(Engine::diri2, shipped.version);

  MacModelDownloadDescriptor standard() const {
    MacModelDownloadDescriptor d;
    d.kind = MacModelDownloadKind::standard;
    d.name = shipped.version;
    d.manifestData = PackTest::json(shipped);
    d.manifestName = "native-model-pack.json";
    d.files = shipped.files;
    return d;
  }
  fs::path packFolder() const { return PackTest::home() / "Models/diri2-realism/packs" / shipped.version; }
  void leaveDownload(const MacModelDownloadDescriptor& d) {
    Lumora::NativeModelPackDownloadWorkspace workspace(d.downloadDirectory(), d.manifestData);
    PackTest::writeSized(d.downloadDirectory() / "weights/dit/layer-00.bin.download", 4);
  }
};

TEST_F(PackRemoval, NothingInstalledNothingLeftOver) {
  EXPECT_TRUE(Lumora::removeInstalledPack(standard(), location).empty());
}

TEST_F(PackRemoval, RemovesThePackAndEveryDownloadLeftover) {
  const auto d = standard();
  PackTest::writePack(packFolder(), shipped);
  leaveDownload(d);
  const fs::path snapshot = Lumora::NativeModelPackDownloadWorkspace::manifestSnapshotURL(d.downloadDirectory());
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_TRUE(Lumora::removeInstalledPack(d, location).empty());
  EXPECT_FALSE(fs::exists(packFolder()));
  EXPECT_FALSE(fs::exists(d.downloadDirectory()));
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(PackRemoval, AMainPackOfAnotherIdentityIsKept) {
  auto other = shipped;
  other.files[0].role = "changed";
  PackTest::writePack(packFolder(), other);
  EXPECT_EQ(expectThrows<ModelDownloadError>([&] { Lumora::removeInstalledPack(standard(), location); }).reason(),
            "The installed model differs from this download. Its files were retained.");
  EXPECT_TRUE(fs::exists(packFolder() / "native-model-pack.json"));
}

TEST_F(PackRemoval, AMainPackWithoutAUsableManifestIsStillRemoved) {
  for (const char* manifest : {"", "not json", "{}"}) {
    PackTest::writePack(packFolder(), shipped, /*withManifest=*/false);
    if (*manifest) TestSupport::writeFile(packFolder() / "native-model-pack.json", manifest);
    EXPECT_TRUE(Lumora::removeInstalledPack(standard(), location).empty()) << manifest;
    EXPECT_FALSE(fs::exists(packFolder())) << manifest;
  }
}

TEST_F(PackRemoval, LinkedLocationsAndNonFoldersAreRefused) {
  TestSupport::TemporaryDirectory elsewhere("elsewhere");
  fs::create_directories(PackTest::home() / "Models");
  fs::create_directory_symlink(elsewhere / "library", PackTest::home() / "Models/diri2-realism");
  PackTest::writePack(elsewhere / "library/packs" / shipped.version, shipped);
  EXPECT_EQ(expectThrows<ModelDownloadError>([&] { Lumora::removeInstalledPack(standard(), location); }).reason(),
            "Model removal refuses a symbolic-link location: " + packFolder().string());
  EXPECT_TRUE(fs::exists(elsewhere / "library/packs" / shipped.version / "native-model-pack.json"));
  fs::remove(PackTest::home() / "Models/diri2-realism");

  PackTest::writeSized(PackTest::home() / "Models/lumora-good-high", 3);
  const auto goodHigh = MacModelPackLocation::library(Engine::goodHigh, "");
  auto d = standard();
  d.kind = MacModelDownloadKind::imageLane;
  EXPECT_EQ(expectThrows<ModelDownloadError>([&] { Lumora::removeInstalledPack(d, goodHigh); }).reason(),
            "Invalid managed model directory: " + (PackTest::home() / "Models/lumora-good-high").string());
  EXPECT_TRUE(fs::is_regular_file(PackTest::home() / "Models/lumora-good-high"));
}

TEST_F(PackRemoval, TheGoodAndHighPackIsTheWholeEngineFolder) {
  PackTest::writeSized(PackTest::home() / "Models/lumora-good-high/lumora-good-high.json", 3);
  PackTest::writeSized(PackTest::home() / "Models/lumora-good-high/weights/x.bin", 3);
  PackTest::writeSized(PackTest::home() / "Models/diri2-realism/keep.bin", 3);
  auto d = standard();
  d.kind = MacModelDownloadKind::imageLane;
  d.name = "gh-v2";
  EXPECT_TRUE(Lumora::removeInstalledPack(d, MacModelPackLocation::library(Engine::goodHigh, "")).empty());
  EXPECT_FALSE(fs::exists(PackTest::home() / "Models/lumora-good-high"));
  EXPECT_TRUE(fs::exists(PackTest::home() / "Models/diri2-realism/keep.bin"));
}

TEST_F(PackRemoval, CancellationBeforeTheRemovalKeepsEverything) {
  PackTest::writePack(packFolder(), shipped);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Lumora::removeInstalledPack(standard(), location, stop.get_token()), LumoraCore::CancellationError);
  EXPECT_TRUE(fs::exists(packFolder() / "native-model-pack.json"));
}

TEST_F(PackRemoval, LeftoversThatCannotBeDeletedAreReportedNotThrown) {
  const auto d = standard();
  PackTest::writePack(packFolder(), shipped);
  leaveDownload(d);
  const fs::path snapshot = Lumora::NativeModelPackDownloadWorkspace::manifestSnapshotURL(d.downloadDirectory());
  PackTest::FailingRemovals files;
  files.failing = {snapshot};
  const auto failures = Lumora::removeInstalledPack(d, location, {}, {}, files);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Download cleanup failed at " + snapshot.string() + ": remove failed at " + snapshot.string() +
                             ": Device or resource busy");
  EXPECT_FALSE(fs::exists(packFolder()));
  EXPECT_FALSE(fs::exists(d.downloadDirectory()));
}

TEST_F(PackRemoval, LinksAmongTheLeftoversAreRemovedAsLinks) {
  const auto d = standard();
  TestSupport::TemporaryDirectory elsewhere("leftover-target");
  PackTest::writeSized(elsewhere / "kept.bin", 3);
  fs::create_directories(d.downloadDirectory().parent_path());
  fs::create_directory_symlink(elsewhere.path(), d.downloadDirectory());
  EXPECT_TRUE(Lumora::removeDownloadLeftovers(d).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.downloadDirectory())));
  EXPECT_TRUE(fs::exists(elsewhere / "kept.bin"));
}

TEST_F(PackRemoval, TheFastPackGoesThroughItsOwnRemoval) {
  auto d = standard();
  d.kind = MacModelDownloadKind::flux;
  PackTest::writeSized(MacModelPackLocation::flux().packFolder() / "pack/file", 3);
  EXPECT_EQ(expectThrows<ModelDownloadError>([&] { Lumora::removeInstalledPack(d, MacModelPackLocation::flux()); }).reason(),
            "FLUX installer ownership is absent or changed. All files were retained.");
  EXPECT_TRUE(fs::exists(MacModelPackLocation::flux().packFolder() / "pack/file"));
  const auto result = Lumora::removeInstalledPack(d, MacModelPackLocation::flux(), {},
                                                  [](const auto&, const auto&) { return std::vector<std::string>{"flux said"}; });
  EXPECT_EQ(result, std::vector<std::string>{"flux said"});
}

}  // namespace
