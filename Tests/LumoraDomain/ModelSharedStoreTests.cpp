#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "LumoraDomain/ModelSharedStore.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace LumoraDomain;
namespace fs = std::filesystem;
using TestSupport::TemporaryDirectory;
using TestSupport::writeFile;

class ModelSharedStoreTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store of the test's own temporary home, named by its real path.
    fs::create_directories(ModelSharedStore::rootURL());
    store = fs::canonical(ModelSharedStore::rootURL());
    pack = home / "pack";
    fs::create_directories(pack);
    writeFile(store / "weights.bin", "weights");
  }

  // A link in the pack with exactly this text.
  fs::path link(const std::string& text, const std::string& name = "file.bin") {
    fs::path at = pack / name;
    fs::create_symlink(text, at);
    return at;
  }

  std::optional<fs::path> target(const fs::path& at) { return ModelSharedStore::sharedTarget(at, store); }

  TemporaryDirectory home;
  fs::path store;
  fs::path pack;
};

TEST_F(ModelSharedStoreTests, RootIsTheSharedFolderOfTheHomeModels) {
  EXPECT_EQ(fs::path(::getenv("HOME")) / "Models" / "_shared", ModelSharedStore::rootURL());
}

TEST_F(ModelSharedStoreTests, AcceptsAbsoluteLinksIntoTheStore) {
  const fs::path expected = store / "weights.bin";
  EXPECT_EQ(expected, target(link(expected.string(), "a")));
  EXPECT_EQ(expected, target(link("/" + store.string() + "//weights.bin/", "b")));
  EXPECT_TRUE(ModelSharedStore::isSharedLink(pack / "a", store));

  // The store as its callers name it, and reached through a linked folder.
  EXPECT_EQ(expected, ModelSharedStore::sharedTarget(pack / "a", ModelSharedStore::rootURL()));
  fs::create_directory_symlink(store, home / "store-link");
  EXPECT_EQ(expected, ModelSharedStore::sharedTarget(pack / "a", home / "store-link"));
}

TEST_F(ModelSharedStoreTests, RefusesEverythingElse) {
  writeFile(pack / "plain.bin", "bytes");
  EXPECT_FALSE(target(pack / "plain.bin"));
  EXPECT_FALSE(target(pack / "absent.bin"));
  EXPECT_FALSE(ModelSharedStore::isSharedLink(pack / "plain.bin", store));

  // Relative text, or "." and ".." pieces, even when they would land inside the store.
  fs::create_directories(store / "sub");
  EXPECT_FALSE(target(link(fs::relative(store / "weights.bin", pack).string(), "relative")));
  EXPECT_FALSE(target(link((store / "sub/../weights.bin").string(), "dotdot")));
  EXPECT_FALSE(target(link((store / "./weights.bin").string(), "dot")));

  // A sibling folder whose name merely begins with the store's name.
  writeFile(store.string() + "X/weights.bin", "weights");
  EXPECT_FALSE(target(link(store.string() + "X/weights.bin", "sibling")));

  // Empty files, folders and links inside the store.
  writeFile(store / "empty.bin", "");
  EXPECT_FALSE(target(link((store / "empty.bin").string(), "empty")));
  EXPECT_FALSE(target(link((store / "sub").string(), "folder")));
  fs::create_symlink(store / "weights.bin", store / "alias.bin");
  EXPECT_FALSE(target(link((store / "alias.bin").string(), "alias")));

  // A path inside the store that resolves outside it through a linked folder.
  writeFile(home / "outside/weights.bin", "weights");
  fs::create_directory_symlink(home / "outside", store / "escape");
  EXPECT_FALSE(target(link((store / "escape/weights.bin").string(), "escape")));

  // A store that does not exist resolves to nothing.
  EXPECT_FALSE(ModelSharedStore::sharedTarget(link((store / "weights.bin").string(), "c"), home / "missing"));
}

TEST_F(ModelSharedStoreTests, ReadsLongLinkTextsWhole) {
  // Deeper than 1024 bytes: a link text cut there would name a different path.
  fs::path deep = store;
  for (int i = 0; i < 8; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  writeFile(deep / "weights.bin", "weights");
  const std::string text = (deep / "weights.bin").string();
  ASSERT_GT(text.size(), 1600u);
  EXPECT_EQ(deep / "weights.bin", target(link(text)));
}

}  // namespace
