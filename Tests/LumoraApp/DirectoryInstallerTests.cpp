#include <gtest/gtest.h>

#include "LumoraApp/MacStudioError.h"
#include "LumoraApp/NativeModelPackDirectoryInstaller.h"
#include "LumoraApp/NativeModelPackError.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Installer = Lumora::NativeModelPackDirectoryInstaller;
using Lumora::NativeModelPackOperationError;
using PackTest::expectThrows;
constexpr std::uint64_t MiB = 1ull << 20;

class DirectoryInstaller : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory root{"installer"};
  Installer installer{Installer::Wording::nativeStore(), false};
  std::vector<Installer::Entry> entries = {{"runtime/a.bin", 5}, {"weights/deep/b.bin", 7}};

  fs::path source() const { return root / "source"; }
  fs::path destination() const { return root / "library/packs/v1"; }
  void writeSource() {
    for (const auto& entry : entries) PackTest::writeSized(source() / entry.path, entry.bytes);
  }
  fs::path staged(const std::string& name = ".installing-v1") {
    fs::path staging = installer.makeStagingDirectory(name, root.path());
    installer.copyEntries(entries, source(), staging);
    return staging;
  }
  static Lumora::NativeModelPackResolution accept(const fs::path& folder) { return {folder, {}}; }
};

TEST_F(DirectoryInstaller, StagingBesideTheDestinationOrInTheLibrarysStagingFolder) {
  const fs::path models = PackTest::home() / "Models";
  EXPECT_EQ(Lumora::stagingRoot(models / "lumora-good-high"), models / "_staging");
  EXPECT_EQ(Lumora::stagingRoot(models / "castoraflow-turbo/pack"), models / "castoraflow-turbo");
  EXPECT_EQ(Lumora::stagingRoot(root / "elsewhere/pack"), root / "elsewhere");
}

TEST_F(DirectoryInstaller, StagingFoldersAreNewAndPrivateWhenAsked) {
  ::umask(022);
  const fs::path shared = installer.makeStagingDirectory(".installing-a", root / "staging-root");
  EXPECT_EQ(PackTest::permissionsOf(shared), 0755u);
  Installer privateInstaller{Installer::Wording::goodHigh(), true};
  EXPECT_EQ(PackTest::permissionsOf(privateInstaller.makeStagingDirectory(".installing-b", root / "staging-root")), 0700u);
  EXPECT_THROW(installer.makeStagingDirectory(".installing-a", root / "staging-root"), Platform::FileSystemError)
      << "a staging folder is always new";
}

TEST_F(DirectoryInstaller, CopiesEntriesWithChunkedProgress) {
  entries = {{"weights/big.bin", 20 * MiB}, {"runtime/small.bin", 3}};
  writeSource();
  const fs::path staging = installer.makeStagingDirectory(".installing-v1", root.path());
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> reports;
  installer.copyEntries(entries, source(), staging,
                        [&](std::uint64_t done, std::uint64_t total, const std::string& path) { reports.emplace_back(done, total, path); });
  const std::uint64_t total = 20 * MiB + 3;
  EXPECT_EQ(reports, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                         {8 * MiB, total, "weights/big.bin"},
                         {16 * MiB, total, "weights/big.bin"},
                         {20 * MiB, total, "weights/big.bin"},
                         {20 * MiB + 3, total, "runtime/small.bin"}}));
  EXPECT_EQ(fs::file_size(staging / "weights/big.bin"), 20 * MiB);

  const fs::path empty = installer.makeStagingDirectory(".installing-empty", root.path());
  int calls = 0;
  installer.copyEntries({}, source(), empty, [&](auto, auto, const auto&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(DirectoryInstaller, SourceFilesMustBeRegularAndOfTheirListedSize) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(source() / "runtime/a.bin"); }, "The model pack is missing runtime/a.bin."},
      {"short", [&] { PackTest::writeSized(source() / "runtime/a.bin", 4); },
       "The model pack has an invalid size for runtime/a.bin."},
      {"link to a file of the right size",
       [&] {
         PackTest::writeSized(root / "real.bin", 5);
         fs::remove(source() / "runtime/a.bin");
         fs::create_symlink(root / "real.bin", source() / "runtime/a.bin");
       },
       "The model pack has an invalid size for runtime/a.bin."},
      {"folder",
       [&] {
         fs::remove(source() / "runtime/a.bin");
         fs::create_directory(source() / "runtime/a.bin");
       },
       "The model pack has an invalid size for runtime/a.bin."},
  };
  for (const auto& c : cases) {
    fs::remove_all(source());
    writeSource();
    c.damage();
    const fs::path staging = installer.makeStagingDirectory(std::string(".installing-") + c.name, root.path());
    auto error = expectThrows<Installer::InstallError>([&] { installer.copyEntries(entries, source(), staging); });
    EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
  }
  Installer goodHigh{Installer::Wording::goodHigh(), true};
  fs::remove(source() / "runtime/a.bin");
  fs::create_symlink(root / "real.bin", source() / "runtime/a.bin");
  const fs::path staging = goodHigh.makeStagingDirectory(".installing-gh", root.path());
  EXPECT_STREQ(expectThrows<Installer::InstallError>([&] { goodHigh.copyEntries(entries, source(), staging); }).what(),
               "The file runtime/a.bin has an unexpected type or size.");
}

TEST_F(DirectoryInstaller, EntryPathsCannotLeaveTheStagingFolder) {
  writeSource();
  PackTest::writeSized(root / "outside.bin", 5);
  const fs::path staging = installer.makeStagingDirectory(".installing-v1", root.path());
  for (const char* path : {"../outside.bin", "/etc/hostname", "runtime/../../outside.bin", "runtime//a.bin", ""}) {
    EXPECT_THROW(installer.copyEntries({{path, 5}}, source(), staging), Lumora::NativeModelPackError) << path;
  }
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(DirectoryInstaller, DestinationsThatAreNotFoldersFailBeforeStaging) {
  fs::create_directories(root / "real");
  fs::create_directories(destination().parent_path());
  fs::create_directory_symlink(root / "real", destination());
  EXPECT_STREQ(expectThrows<Installer::InstallError>([&] { installer.directoryExists(destination()); }).what(),
               ("The model pack contains a symbolic link at " + destination().string() + ".").c_str());
  Installer video{Installer::Wording::video(), true};
  EXPECT_STREQ(expectThrows<Installer::InstallError>([&] { video.directoryExists(destination()); }).what(),
               "The video destination is not a directory.");
  fs::remove(destination());
  PackTest::writeSized(destination(), 1);
  EXPECT_STREQ(expectThrows<Installer::InstallError>([&] { installer.directoryExists(destination()); }).what(),
               "The model pack inventory is invalid.");
  fs::remove(destination());
  EXPECT_FALSE(installer.directoryExists(destination()));
  fs::create_directory(destination());
  EXPECT_TRUE(installer.directoryExists(destination()));
}

TEST_F(DirectoryInstaller, PromotingOntoAMissingDestinationCreatesItsParents) {
  writeSource();
  const fs::path staging = staged();
  EXPECT_TRUE(installer.promote(staging, destination()).empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(fs::file_size(destination() / "weights/deep/b.bin"), 7u);
}

TEST_F(DirectoryInstaller, PromotingOverAPackReplacesItAndDropsTheBackup) {
  writeSource();
  PackTest::writeSized(destination() / "old-only.bin", 2);
  const fs::path staging = staged();
  EXPECT_TRUE(installer.promote(staging, destination()).empty());
  EXPECT_EQ(PackTest::tree(destination()),
            (std::set<std::string>{"runtime/", "runtime/a.bin", "weights/", "weights/deep/", "weights/deep/b.bin"}));
  EXPECT_EQ(PackTest::tree(destination().parent_path()).count("v1/"), 1u);
  EXPECT_EQ(PackTest::tree(destination().parent_path()).size(), PackTest::tree(destination()).size() + 1)
      << "no backup or staging folder is left beside the pack";
}

TEST_F(DirectoryInstaller, ABackupThatCannotBeRemovedStillCountsAsSuccess) {
  writeSource();
  PackTest::writeSized(destination() / "old-only.bin", 2);
  struct FailingBackups : Platform::FileManager {
    void removeItem(const fs::path& path) override {
      if (path.filename().string().starts_with(".replaced-")) throw Platform::FileSystemError("remove", path.string(), EBUSY);
      Platform::FileManager::removeItem(path);
    }
  } files;
  installer.fileManager = &files;
  const auto sentences = installer.promote(staged(), destination());
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_TRUE(sentences[0].starts_with("Backup cleanup failed at " + (destination().parent_path() / ".replaced-").string()))
      << sentences[0];
  EXPECT_TRUE(fs::exists(destination() / "runtime/a.bin"));
  bool backupKept = false;
  for (const auto& entry : fs::directory_iterator(destination().parent_path())) {
    if (entry.path().filename().string().starts_with(".replaced-")) backupKept = fs::exists(entry.path() / "old-only.bin");
  }
  EXPECT_TRUE(backupKept);
}

TEST_F(DirectoryInstaller, FailedValidationOfAFreshInstallMovesItBackToStaging) {
  writeSource();
  const fs::path staging = staged();
  const auto refusal = std::make_exception_ptr(Lumora::NativeModelPackError::fileSizeMismatch("runtime/a.bin"));
  auto thrown = PackTest::thrownBy([&] {
    installer.promote(staging, destination(), [&](const fs::path&) -> Lumora::NativeModelPackResolution {
      std::rethrow_exception(refusal);
    });
  });
  EXPECT_EQ(thrown, refusal) << "the validation error, unchanged";
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(fs::exists(staging / "runtime/a.bin"));
}

TEST_F(DirectoryInstaller, FailedValidationOfAnUpdateRestoresThePreviousPack) {
  writeSource();
  PackTest::writeSized(destination() / "old-only.bin", 2);
  const auto before = PackTest::tree(destination());
  const fs::path staging = staged();
  fs::path validated;
  EXPECT_THROW(installer.promote(staging, destination(),
                                 [&](const fs::path& folder) -> Lumora::NativeModelPackResolution {
                                   validated = folder;
                                   EXPECT_TRUE(fs::exists(folder / "runtime/a.bin")) << "the new pack is validated in place";
                                   throw Lumora::NativeModelPackError::unexpectedFile("x");
                                 }),
               Lumora::NativeModelPackError);
  EXPECT_EQ(validated, destination());
  EXPECT_EQ(PackTest::tree(destination()), before);
  EXPECT_TRUE(fs::exists(staging / "runtime/a.bin")) << "the rejected pack waits at the staging path";
  for (const auto& entry : fs::directory_iterator(destination().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".re")) << entry.path();
  }
  Lumora::removeStagingAfterFailure(staging, nullptr);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(DirectoryInstaller, AFailedRollbackIsNamedAndLosesNothing) {
  writeSource();
  const auto occupyStagingAndRefuse = [](const fs::path& staging) {
    return [staging](const fs::path&) -> Lumora::NativeModelPackResolution {
      fs::create_directory(staging);
      throw Lumora::NativeModelPackError::unexpectedFile("x");
    };
  };

  fs::path staging = staged(".installing-fresh");
  auto fresh = expectThrows<NativeModelPackOperationError>(
      [&] { installer.promote(staging, destination(), occupyStagingAndRefuse(staging)); });
  ASSERT_EQ(fresh.cleanupFailures().size(), 1u);
  EXPECT_TRUE(fresh.cleanupFailures()[0].starts_with("Rollback failed for " + destination().string() + ", staging " +
                                                      staging.string() + ", backup none: "))
      << fresh.cleanupFailures()[0];
  EXPECT_TRUE(std::string(fresh.what()).starts_with("The model pack contains an unexpected file at x.\nRollback failed for "));
  EXPECT_TRUE(fs::exists(destination() / "runtime/a.bin")) << "the new pack stays where it is";

  fs::remove_all(staging);
  PackTest::writeSized(destination() / "old-only.bin", 2);
  fs::remove_all(destination() / "runtime");
  fs::remove_all(destination() / "weights");
  staging = staged(".installing-update");
  auto update = expectThrows<NativeModelPackOperationError>(
      [&] { installer.promote(staging, destination(), occupyStagingAndRefuse(staging)); });
  ASSERT_EQ(update.cleanupFailures().size(), 1u);
  EXPECT_TRUE(update.cleanupFailures()[0].starts_with("Rollback failed for " + destination().string() + ", staging " +
                                                       staging.string() + ", backup " +
                                                       (destination().parent_path() / ".replaced-").string()))
      << update.cleanupFailures()[0];
  EXPECT_EQ(PackTest::tree(destination()), std::set<std::string>{"old-only.bin"}) << "the previous pack is back";
  bool rejectedKept = false;
  for (const auto& entry : fs::directory_iterator(destination().parent_path())) {
    if (entry.path().filename().string().starts_with(".rejected-")) rejectedKept = fs::exists(entry.path() / "runtime/a.bin");
  }
  EXPECT_TRUE(rejectedKept) << "the rejected pack keeps its name beside the destination";
}

TEST_F(DirectoryInstaller, SuccessfulValidationReturnsItsResolution) {
  writeSource();
  PackTest::writeSized(destination() / "old-only.bin", 2);
  auto promotion = installer.promote(staged(), destination(), accept);
  EXPECT_EQ(promotion.resolution.root, destination());
  EXPECT_TRUE(promotion.cleanupFailures.empty());
  EXPECT_FALSE(fs::exists(destination() / "old-only.bin"));
}

TEST_F(DirectoryInstaller, StagingThatCannotBeRemovedIsNamedBesideTheFirstError) {
  writeSource();
  const fs::path staging = staged();
  PackTest::FailingRemovals files;
  files.failing = {staging};
  const auto primary = std::make_exception_ptr(Lumora::NativeModelPackError::missingFile("runtime/a.bin"));
  const auto reported = Lumora::removeStagingAfterFailure(staging, primary, files);
  EXPECT_EQ(Lumora::userFacingMessage(reported), "The model pack is missing runtime/a.bin.\nStaging cleanup failed at " +
                                                     staging.string() + ": remove failed at " + staging.string() +
                                                     ": Device or resource busy");
  try {
    std::rethrow_exception(reported);
  } catch (const NativeModelPackOperationError& error) {
    EXPECT_EQ(error.primary(), primary);
    EXPECT_EQ(error.cleanupFailures().size(), 1u);
  }
  EXPECT_EQ(Lumora::removeStagingAfterFailure(staging, primary), primary);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(DirectoryInstaller, CancellationStopsBetweenChunksAndBeforePromotion) {
  entries = {{"weights/big.bin", 20 * MiB}, {"runtime/small.bin", 3}};
  writeSource();
  const fs::path staging = installer.makeStagingDirectory(".installing-v1", root.path());
  std::stop_source stop;
  std::vector<std::uint64_t> reports;
  EXPECT_THROW(installer.copyEntries(entries, source(), staging,
                                     [&](std::uint64_t done, auto, const auto&) {
                                       reports.push_back(done);
                                       stop.request_stop();
                                     },
                                     stop.get_token()),
               LumoraCore::CancellationError);
  EXPECT_EQ(reports, std::vector<std::uint64_t>{8 * MiB}) << "no chunk after the stop";
  EXPECT_THROW(installer.promote(staging, destination(), stop.get_token()), LumoraCore::CancellationError);
  EXPECT_FALSE(fs::exists(destination()));
}

TEST(OperationError, DescriptionsNest) {
  const auto inner = std::make_exception_ptr(NativeModelPackOperationError(
      std::make_exception_ptr(Lumora::NativeModelPackError::invalidInventory()), {"Rollback failed for a"}));
  NativeModelPackOperationError outer(inner, {"Staging cleanup failed at b: busy"});
  EXPECT_STREQ(outer.what(), "The model pack inventory is invalid.\nRollback failed for a\nStaging cleanup failed at b: busy");
}

}  // namespace
