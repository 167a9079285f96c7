#include <gtest/gtest.h>

#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackLocator.h"
#include "LumoraApp/NativeModelPackStore.h"
#include "LumoraApp/PackMetadata.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::NativeModelPackError;
using Lumora::NativeModelPackLocator;
using Lumora::NativeModelPackStore;
using PackTest::expectThrows;

class NativePackStore : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory root{"native-store"};
  Lumora::NativeModelPackManifest expected = PackTest::smallManifest();
  NativeModelPackStore store{Platform::FileManager::defaultManager(), root.path()};
  fs::path pack() const { return root / "packs" / expected.version; }

  NativeModelPackError resolveError() {
    return expectThrows<NativeModelPackError>([&] { store.resolve(expected); });
  }
};

TEST_F(NativePackStore, ResolvesAnIntactPackUnderItsVersion) {
  PackTest::writePack(pack(), expected);
  fs::create_directories(pack() / "weights" / "empty-folder");
  auto resolution = store.resolve(expected);
  EXPECT_EQ(resolution.root, pack());
  EXPECT_EQ(resolution.manifest, expected);
}

TEST_F(NativePackStore, FindsAPackWhoseFolderWasRenamed) {
  PackTest::writePack(root / "packs" / "renamed", expected);
  EXPECT_EQ(store.resolve(expected).root, root / "packs" / "renamed");
}

TEST_F(NativePackStore, MissingPacksAreNotInstalled) {
  EXPECT_EQ(resolveError(), NativeModelPackError::notInstalled()) << "no packs folder";
  PackTest::writePack(pack(), expected, /*withManifest=*/false);
  EXPECT_EQ(resolveError(), NativeModelPackError::notInstalled()) << "a pack folder without its manifest";
}

TEST_F(NativePackStore, AnyDifferenceInTheInstalledManifestIsAnIdentityMismatch) {
  for (auto change : std::vector<std::function<void(Lumora::NativeModelPackManifest&)>>{
           [](auto& m) { m.redistributionGate = "public"; },
           [](auto& m) { m.files[0].role = "other"; },
       }) {
    auto installed = expected;
    change(installed);
    fs::remove_all(root / "packs");
    PackTest::writePack(pack(), installed);
    EXPECT_EQ(resolveError(), NativeModelPackError::packIdentityMismatch());
  }
}

TEST_F(NativePackStore, BrokenInstalledPacksAreRefusedWithTheirPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    NativeModelPackError expected;
  };
  const std::vector<Case> cases = {
      {"stray file", [](const fs::path& p) { PackTest::writeSized(p / ".DS_Store", 1); },
       NativeModelPackError::unexpectedFile(".DS_Store")},
      {"stray nested file", [](const fs::path& p) { PackTest::writeSized(p / "weights/dit/extra.bin", 1); },
       NativeModelPackError::unexpectedFile("weights/dit/extra.bin")},
      {"listed file is a folder",
       [](const fs::path& p) {
         fs::remove(p / "runtime/tokenizer.json");
         fs::create_directory(p / "runtime/tokenizer.json");
       },
       NativeModelPackError::missingFile("runtime/tokenizer.json")},
      {"one byte short", [](const fs::path& p) { PackTest::writeSized(p / "weights/dit/layer-00.bin", 11); },
       NativeModelPackError::fileSizeMismatch("weights/dit/layer-00.bin")},
      {"link outside the shared store",
       [](const fs::path& p) {
         PackTest::writeSized(p.parent_path().parent_path() / "elsewhere.bin", 5);
         fs::remove(p / "runtime/lumora-worker");
         fs::create_symlink(p.parent_path().parent_path() / "elsewhere.bin", p / "runtime/lumora-worker");
       },
       NativeModelPackError::symbolicLink("lumora-worker")},
      {"manifest file is a link",
       [](const fs::path& p) {
         fs::rename(p / "native-model-pack.json", p.parent_path() / "kept.json");
         fs::create_symlink(p.parent_path() / "kept.json", p / "native-model-pack.json");
       },
       NativeModelPackError::symbolicLink("")},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "packs");
    PackTest::writePack(pack(), expected);
    c.damage(pack());
    auto error = resolveError();
    if (c.expected.kind() == NativeModelPackError::Kind::symbolicLink && c.expected.path().empty()) {
      EXPECT_EQ(error, NativeModelPackError::symbolicLink((pack() / "native-model-pack.json").string())) << c.name;
    } else {
      EXPECT_EQ(error, c.expected) << c.name;
    }
  }
}

TEST_F(NativePackStore, AListedFileThatDoesNotExistEndsWithTheSystemError) {
  PackTest::writePack(pack(), expected);
  fs::remove(pack() / "runtime/tokenizer.json");
  auto error = expectThrows<Platform::FileSystemError>([&] { store.resolve(expected); });
  EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(NativePackStore, LinksIntoTheSharedStoreCountByTheirTarget) {
  PackTest::writePack(pack(), expected);
  const fs::path shared = PackTest::home() / "Models" / "_shared" / "dit-layer.bin";
  PackTest::writeSized(shared, 12);
  fs::remove(pack() / "weights/dit/layer-00.bin");
  fs::create_symlink(shared, pack() / "weights/dit/layer-00.bin");
  EXPECT_EQ(store.resolve(expected).root, pack());
  EXPECT_EQ(NativeModelPackStore::inventory(pack()).count("weights/dit/layer-00.bin"), 1u);

  PackTest::writeSized(shared, 13);
  EXPECT_EQ(resolveError(), NativeModelPackError::fileSizeMismatch("weights/dit/layer-00.bin"));
}

TEST_F(NativePackStore, InvalidExpectedManifestsFailBeforeTheDiskIsRead) {
  expected.production.metal = "4.0";
  EXPECT_EQ(resolveError(), NativeModelPackError::unpromotedPrecision());
}

class Locator : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory resources{"bundle"};
  TestSupport::TemporaryDirectory checkout{"checkout"};
  Lumora::NativeModelPackManifest expected = PackTest::smallManifest();

  NativeModelPackLocator locator(bool fallback, bool bundled = true) {
    NativeModelPackLocator made;
    made.storeRoot = Lumora::MacModelLibrary::directory(Lumora::MacModelLibrary::Engine::diri2);
    if (bundled) made.bundledResources = resources.path();
    made.developmentRoot = checkout.path();
    made.allowDevelopmentFallback = fallback;
    return made;
  }
  void shipManifest() {
    TestSupport::writeFile(resources / "native-model-pack.lumeta", Lumora::makeMetadataContainer(PackTest::json(expected)));
  }
  fs::path installed() const {
    return Lumora::MacModelLibrary::directory(Lumora::MacModelLibrary::Engine::diri2) / "packs" / expected.version;
  }
};

TEST_F(Locator, ResolvesTheInstalledPackAgainstTheShippedContainer) {
  shipManifest();
  EXPECT_EQ(locator(false).resolve(), std::nullopt) << "nothing installed yet";
  PackTest::writePack(installed(), expected);
  auto resolution = locator(false).resolve();
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->root, installed());
  EXPECT_EQ(locator(false).expectedManifest().bytes, PackTest::json(expected));
}

TEST_F(Locator, WithoutAShippedManifestEveryResolutionFails) {
  auto error = expectThrows<NativeModelPackError>([&] { locator(false, /*bundled=*/false).resolve(); });
  EXPECT_EQ(error, NativeModelPackError::missingFile("native-model-pack.json"));
  error = expectThrows<NativeModelPackError>([&] { locator(false).resolve(); });
  EXPECT_EQ(error, NativeModelPackError::missingFile("native-model-pack.json")) << "the bundle lacks the container";
}

TEST_F(Locator, DevelopmentFallbackReadsTheCheckoutAndChecksFilesDirectly) {
  TestSupport::writeFile(checkout / "distribution/native-model-pack.json", PackTest::json(expected));
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { locator(false, false).resolve(); }),
            NativeModelPackError::missingFile("native-model-pack.json"));

  PackTest::writePack(installed(), expected, /*withManifest=*/false);
  auto resolution = locator(true, false).resolve();
  ASSERT_TRUE(resolution) << "the direct check needs no manifest file in the pack";
  EXPECT_EQ(resolution->manifest, expected);
  shipManifest();
  EXPECT_EQ(locator(false).resolve(), std::nullopt) << "without the fallback the same folder is not installed";

  const fs::path shared = PackTest::home() / "Models" / "_shared" / "tok.json";
  PackTest::writeSized(shared, 3);
  fs::remove(installed() / "runtime/tokenizer.json");
  fs::create_symlink(shared, installed() / "runtime/tokenizer.json");
  EXPECT_TRUE(locator(true, false).resolve()) << "a link into the shared store counts by its target";

  fs::remove(installed() / "runtime/tokenizer.json");
  fs::create_symlink(checkout / "distribution/native-model-pack.json", installed() / "runtime/tokenizer.json");
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { locator(true, false).resolve(); }),
            NativeModelPackError::symbolicLink("runtime/tokenizer.json"));
  fs::remove(installed() / "runtime/tokenizer.json");
  PackTest::writeSized(installed() / "runtime/tokenizer.json", 4);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { locator(true, false).resolve(); }),
            NativeModelPackError::fileSizeMismatch("runtime/tokenizer.json"));
}

TEST_F(Locator, AnInstalledPackOfAnotherIdentityIsAnErrorNotAbsence) {
  shipManifest();
  auto other = expected;
  other.redistributionGate = "changed";
  PackTest::writePack(installed(), other);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { locator(false).resolve(); }),
            NativeModelPackError::packIdentityMismatch());
}

}  // namespace
