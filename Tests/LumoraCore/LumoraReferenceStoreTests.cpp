#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LumoraCore/LumoraReferenceStore.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace LumoraCore;
namespace fs = std::filesystem;
using StoreError = LumoraReferenceStore::Error;
using TestSupport::readFile;
using TestSupport::TemporaryDirectory;
using TestSupport::writeFile;

// The real file system, with copies and removals that can be made to fail, and counted.
class ScriptedFileManager : public Platform::FileManager {
 public:
  int failCopyNumber = 0;  // 1-based; 0 never fails
  bool failRemovals = false;
  std::atomic<int> copies{0};
  std::atomic<int> removals{0};

  void copyItem(const fs::path& source, const fs::path& destination) override {
    if (++copies == failCopyNumber) throw Platform::FileSystemError("copy", destination.string(), EIO);
    FileManager::copyItem(source, destination);
  }
  void removeItem(const fs::path& path) override {
    ++removals;
    if (failRemovals) throw Platform::FileSystemError("remove", path.string(), EACCES);
    FileManager::removeItem(path);
  }
};

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

template <class F>
std::optional<StoreError> storeError(F&& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e;
  }
  return std::nullopt;
}

class LumoraReferenceStoreTests : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(home / "picked/Photo.JPG", "jpeg bytes");
    writeFile(home / "picked/noextension", "raw bytes");
    writeFile(home / "picked/b.WebP", "webp bytes");
  }

  LumoraReferenceStore makeStore() { return LumoraReferenceStore(root, files); }

  TemporaryDirectory home;
  fs::path root = home / "support/references";
  ScriptedFileManager files;
};

TEST_F(LumoraReferenceStoreTests, CreatesAStandardizedRoot) {
  LumoraReferenceStore store(home / "a/./b/../references/", files);
  EXPECT_EQ(home / "a/references", store.rootURL());
  EXPECT_TRUE(fs::is_directory(home / "a/references"));
  EXPECT_NO_THROW(LumoraReferenceStore(home / "a/references", files));  // an existing root is fine

  writeFile(home / "blocked", "file");
  EXPECT_THROW(LumoraReferenceStore(home / "blocked/references", files), Platform::FileSystemError);
}

TEST_F(LumoraReferenceStoreTests, StagesASelectionAsALowerCasedCopy) {
  auto store = makeStore();
  LumoraReferenceImage image = store.stageSelection(home / "picked/Photo.JPG");
  EXPECT_EQ(root / ("selection-" + image.id.uuidString()) / "reference.jpg", image.stagedURL);
  EXPECT_EQ("Photo.JPG", image.sourceName);
  EXPECT_EQ("jpeg bytes", readFile(image.stagedURL));

  EXPECT_EQ("reference.image", store.stageSelection(home / "picked/noextension").stagedURL.filename());
  EXPECT_EQ("image", LumoraReferenceStore::stagedExtension("x/.hidden"));
  EXPECT_EQ("image", LumoraReferenceStore::stagedExtension("x/trailing."));
  EXPECT_EQ("gz", LumoraReferenceStore::stagedExtension("x/a.tar.GZ"));

  // A picked link is followed: the staged copy holds the picture, not a link to it.
  fs::create_symlink(home / "picked/b.WebP", home / "picked/link.png");
  auto linked = store.stageSelection(home / "picked/link.png");
  EXPECT_FALSE(fs::is_symlink(linked.stagedURL));
  EXPECT_EQ("webp bytes", readFile(linked.stagedURL));
  EXPECT_EQ("link.png", linked.sourceName);
}

TEST_F(LumoraReferenceStoreTests, RefusedOrFailedSelectionsLeaveNothing) {
  auto store = makeStore();
  EXPECT_EQ(StoreError::sourceIsNotARegularFile(), storeError([&] { store.stageSelection(home / "picked"); }));
  EXPECT_EQ(StoreError::sourceIsNotARegularFile(), storeError([&] { store.stageSelection(home / "absent.png"); }));
  files.failCopyNumber = 1;
  EXPECT_THROW(store.stageSelection(home / "picked/Photo.JPG"), Platform::FileSystemError);
  EXPECT_TRUE(entries(root).empty());

  // A pipe is refused by the copy instead of blocking it.
  ASSERT_EQ(0, ::mkfifo((home / "picked/pipe").c_str(), 0600));
  files.failCopyNumber = 0;
  EXPECT_THROW(store.stageSelection(home / "picked/pipe"), Platform::FileSystemError);
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(LumoraReferenceStoreTests, StagesARequestInOrderAndCleansUpOnce) {
  auto store = makeStore();
  auto a = store.stageSelection(home / "picked/Photo.JPG");
  auto b = store.stageSelection(home / "picked/b.WebP");
  const auto requestID = Platform::UUID::random();
  auto lease = store.stage({b, a}, requestID, {0, 4});

  const fs::path folder = root / ("request-" + requestID.uuidString());
  EXPECT_EQ(requestID, lease->requestID());
  EXPECT_EQ(folder, lease->directoryURL());
  ASSERT_EQ((std::vector<fs::path>{folder / "reference-1.webp", folder / "reference-2.jpg"}), lease->urls());
  EXPECT_EQ("webp bytes", readFile(lease->urls()[0]));
  EXPECT_EQ("jpeg bytes", readFile(lease->urls()[1]));

  // The same request again fails at its folder and leaves the first lease's copies alone.
  EXPECT_THROW(store.stage({a}, requestID, {0, 4}), Platform::FileSystemError);
  EXPECT_EQ((std::vector<std::string>{"reference-1.webp", "reference-2.jpg"}), entries(folder));

  // Concurrent clean-ups remove once; later calls do nothing even after a failed removal.
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { lease->cleanUp(files); });
  for (auto& t : holders) t.join();
  EXPECT_EQ(1, files.removals);
  EXPECT_FALSE(fs::exists(folder));

  auto failing = store.stage({}, Platform::UUID::random(), {0, 2});
  EXPECT_TRUE(entries(failing->directoryURL()).empty());
  files.failRemovals = true;
  failing->cleanUp(files);
  files.failRemovals = false;
  failing->cleanUp(files);
  EXPECT_EQ(2, files.removals);
  EXPECT_TRUE(fs::exists(failing->directoryURL()));
}

TEST_F(LumoraReferenceStoreTests, RequestChecksComeBeforeTheDisk) {
  auto store = makeStore();
  auto a = store.stageSelection(home / "picked/Photo.JPG");
  auto b = store.stageSelection(home / "picked/b.WebP");
  auto c = store.stageSelection(home / "picked/noextension");
  const auto before = entries(root);

  auto error = storeError([&] { store.stage({a, b, c}, Platform::UUID::random(), {1, 2}); });
  EXPECT_EQ(StoreError::invalidReferenceCount(3, {1, 2}), error);
  EXPECT_EQ("invalidReferenceCount(actual: 3, allowed: 1...2)", std::string(error->what()));
  EXPECT_EQ(StoreError::duplicateReference(), storeError([&] { store.stage({a, b, a}, Platform::UUID::random(), {1, 3}); }));
  EXPECT_EQ(before, entries(root));
}

TEST_F(LumoraReferenceStoreTests, AFailurePartWayRollsTheRequestBack) {
  auto store = makeStore();
  auto a = store.stageSelection(home / "picked/Photo.JPG");
  auto b = store.stageSelection(home / "picked/b.WebP");
  const auto before = entries(root);

  fs::remove(b.stagedURL);
  EXPECT_EQ(StoreError::stagedFileMissing(), storeError([&] { store.stage({a, b}, Platform::UUID::random(), {1, 2}); }));
  EXPECT_EQ(before, entries(root));

  fs::create_directory(b.stagedURL);
  EXPECT_EQ(StoreError::stagedFileMissing(), storeError([&] { store.stage({a, b}, Platform::UUID::random(), {1, 2}); }));
  EXPECT_EQ(before, entries(root));

  fs::remove(b.stagedURL);
  writeFile(b.stagedURL, "webp bytes");
  files.failCopyNumber = files.copies + 2;
  EXPECT_THROW(store.stage({a, b}, Platform::UUID::random(), {1, 2}), Platform::FileSystemError);
  EXPECT_EQ(before, entries(root));
}

TEST_F(LumoraReferenceStoreTests, DiscardRemovesOnlySelectionFoldersInsideTheRoot) {
  auto store = makeStore();
  auto image = store.stageSelection(home / "picked/Photo.JPG");
  store.discardSelection(image);
  EXPECT_FALSE(fs::exists(image.stagedURL.parent_path()));
  store.discardSelection(image);  // already gone: nothing to report

  writeFile(home / "outside/selection-X/reference.png", "keep");
  writeFile(root / "request-Y/reference-1.png", "keep");
  writeFile(root.string() + "-sibling/selection-Z/reference.png", "keep");
  const std::vector<fs::path> refused = {
      home / "outside/selection-X/reference.png",
      root / "request-Y/reference-1.png",
      root / "selection-A/../../../outside/selection-X/reference.png",
      root.string() + "-sibling/selection-Z/reference.png",
      "selection-X/reference.png",
  };
  for (const auto& staged : refused) {
    store.discardSelection(LumoraReferenceImage{Platform::UUID::random(), staged, "x"});
  }
  EXPECT_TRUE(fs::exists(home / "outside/selection-X/reference.png"));
  EXPECT_TRUE(fs::exists(root / "request-Y/reference-1.png"));
  EXPECT_TRUE(fs::exists(root.string() + "-sibling/selection-Z/reference.png"));

  // A selection folder that is a link: the link goes, the folder it points to stays.
  fs::create_directory_symlink(home / "outside/selection-X", root / "selection-L");
  store.discardSelection(LumoraReferenceImage{Platform::UUID::random(), root / "selection-L/reference.png", "x"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "selection-L")));
  EXPECT_EQ("keep", readFile(home / "outside/selection-X/reference.png"));
}

}  // namespace
