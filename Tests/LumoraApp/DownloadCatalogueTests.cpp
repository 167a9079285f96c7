#include <gtest/gtest.h>

#include "LumoraApp/MacModelDownloadDescriptor.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::MacModelDownloadDescriptor;
using Lumora::MacModelDownloadKind;
using Lumora::ModelDownloadError;
using Lumora::NativeModelPackError;
using PackTest::expectThrows;
constexpr std::uint64_t GiB = 1ull << 30;

Platform::Json::Value file(const std::string& path, std::int64_t bytes) {
  Platform::Json::Value entry = Platform::Json::Value::object();
  entry["path"] = path;
  entry["bytes"] = bytes;
  return entry;
}

Platform::Json::Value standardInventory(const std::string& prefix = "packs/standard/v1") {
  auto document = PackTest::smallManifest().toJson();
  document["remotePrefix"] = prefix;
  return document;
}

Platform::Json::Value videoInventory(std::size_t files, int schemaVersion = 1) {
  Platform::Json::Value document = {{"schemaVersion", schemaVersion}, {"remotePrefix", "video/h3"}};
  document["files"] = Platform::Json::Value::array();
  for (std::size_t i = 0; i < files; ++i) document["files"].push_back(file("blocks/" + std::to_string(i), 1));
  return document;
}

class Catalogue : public PackTest::CleanHome {
 protected:
  TestSupport::TemporaryDirectory resources{"resources"};
  void ship(const std::string& name, const Platform::Json::Value& document) {
    const std::string text = Platform::Json::dump(document);
    TestSupport::writeFile(resources / name,
                           Lumora::isMetadataContainerPath(name) ? Lumora::makeMetadataContainer(text) : text);
  }
  MacModelDownloadDescriptor build(MacModelDownloadKind kind) { return MacModelDownloadDescriptor::build(kind, resources.path()); }
  NativeModelPackError refusal(MacModelDownloadKind kind) {
    return expectThrows<NativeModelPackError>([&] { build(kind); });
  }
};

TEST_F(Catalogue, TheStandardInventoryIsTheShippedManifestWithItsRemoteFolder) {
  ship("native-model-pack.lumeta", standardInventory());
  const auto descriptor = build(MacModelDownloadKind::standard);
  const auto manifest = PackTest::smallManifest();
  EXPECT_EQ(descriptor.name, manifest.version);
  EXPECT_EQ(descriptor.remotePrefix, "packs/standard/v1");
  EXPECT_EQ(descriptor.manifestName, "native-model-pack.json");
  EXPECT_EQ(descriptor.files, manifest.files);
  EXPECT_EQ(descriptor.totalBytes, 20u);
  EXPECT_EQ(descriptor.initialStorageBytes, 20u + 2 * GiB);
  EXPECT_EQ(descriptor.manifestData, Platform::Json::dump(standardInventory())) << "the unwrapped bytes as read";
  EXPECT_EQ(descriptor.remoteDirectoryURL(), std::string(Lumora::modelDownloadHost()) + "/packs/standard/v1");
  EXPECT_EQ(descriptor.downloadDirectory(),
            Lumora::MacModelLibrary::directory(Lumora::MacModelLibrary::Engine::diri2) / (".downloading-" + manifest.version));
}

TEST_F(Catalogue, MissingInventoriesAskForAReinstall) {
  const std::vector<std::pair<MacModelDownloadKind, const char*>> cases = {
      {MacModelDownloadKind::standard, "The Standard download inventory is missing. Reinstall Lumora."},
      {MacModelDownloadKind::imageLane, "The Good and High download inventory is missing. Reinstall Lumora."},
      {MacModelDownloadKind::castora, "The Classic download inventory is missing. Reinstall Lumora."},
      {MacModelDownloadKind::video, "The Video download inventory is missing. Reinstall Lumora."},
  };
  for (const auto& [kind, reason] : cases) {
    EXPECT_EQ(expectThrows<ModelDownloadError>([&] { build(kind); }), ModelDownloadError(reason));
  }
}

TEST_F(Catalogue, TheFastDownloadIsBlockedEveryTime) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    auto error = expectThrows<ModelDownloadError>([&] { MacModelDownloadDescriptor::descriptor(MacModelDownloadKind::flux); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FLUX download blocked: awaits actual Glintra producer contract; historical Text-conditioned packs unavailable.\n");
    EXPECT_EQ(error.reason(), "Fast download is not available yet.");
  }
}

TEST_F(Catalogue, OnlySuccessfulBuildsAreCached) {
  const char* previous = std::getenv("LUMORA_RESOURCES_DIR");
  const std::string saved = previous ? previous : "";
  ::setenv("LUMORA_RESOURCES_DIR", resources.path().c_str(), 1);
  EXPECT_THROW(MacModelDownloadDescriptor::descriptor(MacModelDownloadKind::video), ModelDownloadError);
  ship("h3-model-pack.lumeta", videoInventory(3024));
  const auto first = MacModelDownloadDescriptor::descriptor(MacModelDownloadKind::video);
  fs::remove(resources / "h3-model-pack.lumeta");
  EXPECT_EQ(MacModelDownloadDescriptor::descriptor(MacModelDownloadKind::video), first) << "served from the cache";
  if (previous) {
    ::setenv("LUMORA_RESOURCES_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("LUMORA_RESOURCES_DIR");
  }
}

TEST_F(Catalogue, RemotePrefixesStayRelativeAndInsideTheHost) {
  for (const char* bad : {"", "/packs/v1", "packs/../secret", ".."}) {
    ship("native-model-pack.lumeta", standardInventory(bad));
    EXPECT_EQ(refusal(MacModelDownloadKind::standard), NativeModelPackError::invalidInventory()) << bad;
  }
  for (const char* loose : {"a/b/", "a//b"}) {
    ship("native-model-pack.lumeta", standardInventory(loose));
    EXPECT_EQ(build(MacModelDownloadKind::standard).remoteDirectoryURL(), std::string(Lumora::modelDownloadHost()) + "/a/b")
        << loose;
  }
  ship("native-model-pack.lumeta", standardInventory("models/v 1#x"));
  EXPECT_EQ(build(MacModelDownloadKind::standard).remoteDirectoryURL(),
            std::string(Lumora::modelDownloadHost()) + "/models/v%201%23x");
  auto withoutPrefix = standardInventory();
  withoutPrefix.erase("remotePrefix");
  ship("native-model-pack.lumeta", withoutPrefix);
  EXPECT_THROW(build(MacModelDownloadKind::standard), Platform::Json::DecodingError);
}

TEST_F(Catalogue, EachKindReadsItsOwnInventory) {
  ship("h3-model-pack.lumeta", videoInventory(3024));
  const auto video = build(MacModelDownloadKind::video);
  EXPECT_EQ(video.name, "vuzedoz-h3");
  EXPECT_EQ(video.manifestName, std::nullopt);
  EXPECT_EQ(video.files.front().role, "payload");
  EXPECT_EQ(video.downloadDirectory(), Lumora::MacStorageLocations().support / "ModelDownloads" / "video-vuzedoz-h3");
  for (auto bad : {videoInventory(3023), videoInventory(3025), videoInventory(3024, 2)}) {
    ship("h3-model-pack.lumeta", bad);
    EXPECT_EQ(refusal(MacModelDownloadKind::video), NativeModelPackError::invalidInventory());
  }

  Platform::Json::Value castora = {{"remotePrefix", "classic"},
                                   {"profile", "castora-turbo-realaesthetics-060"},
                                   {"files", Platform::Json::Value::array({file("transformer/a.safetensors", 10)})}};
  ship("castora-model-pack.lumeta", castora);
  const auto edit = build(MacModelDownloadKind::castora);
  EXPECT_EQ(edit.name, "castora-turbo-realaesthetics-060");
  EXPECT_EQ(edit.manifestName, "pack.json");
  EXPECT_EQ(edit.initialStorageBytes, 10u + 10u + 2 * GiB) << "copied installs need the pack twice";
  castora["files"][0]["bytes"] = -1;
  ship("castora-model-pack.lumeta", castora);
  EXPECT_EQ(refusal(MacModelDownloadKind::castora), NativeModelPackError::invalidInventory());
}

TEST_F(Catalogue, FileListsMustBeNonEmptyAndUnique) {
  Platform::Json::Value castora = {{"remotePrefix", "classic"}, {"files", Platform::Json::Value::array()}};
  ship("castora-model-pack.lumeta", castora);
  EXPECT_EQ(refusal(MacModelDownloadKind::castora), NativeModelPackError::invalidInventory());
  castora["files"] = Platform::Json::Value::array({file("a", 1), file("a", 2)});
  ship("castora-model-pack.lumeta", castora);
  EXPECT_EQ(refusal(MacModelDownloadKind::castora), NativeModelPackError::invalidInventory());
  castora["files"] = Platform::Json::Value::array({file("a", INT64_MAX), file("b", INT64_MAX), file("c", 2)});
  ship("castora-model-pack.lumeta", castora);
  EXPECT_EQ(refusal(MacModelDownloadKind::castora), NativeModelPackError::invalidInventory()) << "sizes overflow";
}

TEST_F(Catalogue, AVersionThatIsNotAPlainNameNeverBecomesADownloadFolder) {
  auto document = standardInventory();
  document["version"] = "../../escape";
  ship("native-model-pack.lumeta", document);
  EXPECT_EQ(refusal(MacModelDownloadKind::standard), NativeModelPackError::invalidInventory());
}

TEST(DownloadStorage, RequiredSpaceCountsWhatIsLeftAndTheInstallCopy) {
  using D = MacModelDownloadDescriptor;
  EXPECT_EQ(D::requiredStorageBytes(MacModelDownloadKind::standard, 10 * GiB, 0), 12 * GiB);
  EXPECT_EQ(D::requiredStorageBytes(MacModelDownloadKind::standard, 10 * GiB, 4 * GiB), 8 * GiB);
  EXPECT_EQ(D::requiredStorageBytes(MacModelDownloadKind::standard, 10 * GiB, 40 * GiB), 2 * GiB);
  EXPECT_EQ(D::requiredStorageBytes(MacModelDownloadKind::video, 10 * GiB, 0), 22 * GiB);
  EXPECT_THROW(D::requiredStorageBytes(MacModelDownloadKind::video, 1ull << 63, 0), NativeModelPackError);
  EXPECT_THROW(D::requiredStorageBytes(MacModelDownloadKind::standard, (1ull << 63) - GiB, 0), NativeModelPackError)
      << "beyond the signed 64-bit range";
}

class DownloadStorageOnDisk : public PackTest::CleanHome {
 protected:
  MacModelDownloadDescriptor descriptor() {
    MacModelDownloadDescriptor d;
    d.kind = MacModelDownloadKind::standard;
    d.name = "v1";
    d.files = {{"weights/a.bin", 5, "payload"}, {"weights/big.bin", 6 * GiB, "payload"}};
    d.totalBytes = 5 + 6 * GiB;
    return d;
  }
};

TEST_F(DownloadStorageOnDisk, PresentBytesTakeTheBetterOfFinalAndPartialCopies) {
  const auto d = descriptor();
  const fs::path folder = d.downloadDirectory();
  EXPECT_EQ(d.bytesPresent(), 0u);
  PackTest::writeSized(folder / "weights/a.bin", 3);
  PackTest::writeSized(folder / "weights/a.bin.download", 4);
  EXPECT_EQ(d.bytesPresent(), 4u);
  PackTest::writeSized(folder / "weights/a.bin.download", 9);
  EXPECT_EQ(d.bytesPresent(), 5u) << "a partial larger than listed counts the listed size";
  PackTest::writeSized(folder / "weights/big.bin.download", 4 * GiB);
  EXPECT_EQ(d.bytesPresent(), 5u + 4 * GiB);

  std::optional<std::int64_t> capacity = static_cast<std::int64_t>(2 * GiB + 2 * GiB);
  const auto reader = [&](const fs::path&) { return capacity; };
  EXPECT_NO_THROW(d.requireStorage(reader)) << "exactly the required space passes";
  capacity = static_cast<std::int64_t>(4 * GiB - 1);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { d.requireStorage(reader); }),
            NativeModelPackError::insufficientStorage(4 * GiB, 4 * GiB - 1));
  capacity = std::nullopt;
  EXPECT_EQ(expectThrows<ModelDownloadError>([&] { d.requireStorage(reader); }).reason(),
            "Storage capacity is unavailable at " + folder.parent_path().string() + ".");
  capacity = -1;
  EXPECT_THROW(d.requireStorage(reader), ModelDownloadError);

  fs::create_directories(folder / "weights/big.bin");
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { d.bytesPresent(); }),
            NativeModelPackError::fileSizeMismatch((folder / "weights/big.bin").string()));
}

TEST_F(DownloadStorageOnDisk, TheCheckFolderIsCreatedAndMeasured) {
  const auto d = descriptor();
  EXPECT_FALSE(fs::exists(d.downloadDirectory().parent_path()));
  fs::path measured;
  d.requireStorage([&](const fs::path& folder) {
    measured = folder;
    return std::optional<std::int64_t>(INT64_MAX);
  });
  EXPECT_EQ(measured, d.downloadDirectory().parent_path());
  EXPECT_TRUE(fs::is_directory(measured));
  EXPECT_FALSE(fs::exists(d.downloadDirectory())) << "only the check folder is created";
  EXPECT_TRUE(MacModelDownloadDescriptor::availableCapacity(measured).has_value());
}

TEST(DownloadMemory, RequirementsAreWholeGibibytes) {
  using Lumora::memoryRequirementMessage;
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::standard, 16 * GiB), std::nullopt);
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::standard, 16 * GiB - 1), "Requires 16 GB unified memory.");
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::imageLane, 16 * GiB), "Requires 32 GB unified memory.");
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::video, 47 * GiB), "Requires 48 GB unified memory.");
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::castora, 0), std::nullopt);
  EXPECT_EQ(memoryRequirementMessage(MacModelDownloadKind::flux, 0), std::nullopt);
}

TEST(DownloadMemory, PressureLevelsFromTheKernelsFigures) {
  EXPECT_EQ(Lumora::memoryPressureLevelFromPressureStall(
                "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"),
            1);
  EXPECT_EQ(Lumora::memoryPressureLevelFromPressureStall("some avg10=12.50 avg60=1 avg300=0 total=9\nfull avg10=0.10\n"), 2);
  EXPECT_EQ(Lumora::memoryPressureLevelFromPressureStall("some avg10=40.00\nfull avg10=25.00\n"), 4);
  EXPECT_EQ(Lumora::memoryPressureLevelFromPressureStall("garbage"), std::nullopt);
  EXPECT_EQ(Lumora::memoryPressureLevelFromMeminfo("MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 500 kB\n"), 1);
  EXPECT_EQ(Lumora::memoryPressureLevelFromMeminfo("MemTotal: 1000 kB\nMemAvailable: 80 kB\n"), 2);
  EXPECT_EQ(Lumora::memoryPressureLevelFromMeminfo("MemTotal: 1000 kB\nMemAvailable: 20 kB\n"), 4);
  EXPECT_EQ(Lumora::memoryPressureLevelFromMeminfo("MemTotal: 1000 kB\n"), std::nullopt);
}

TEST(DownloadKind, RawValuesRoundTrip) {
  for (auto kind : Platform::Json::allCases<MacModelDownloadKind>()) {
    EXPECT_EQ(Platform::Json::fromRawValue<MacModelDownloadKind>(Platform::Json::rawValue(kind)), kind);
  }
  EXPECT_EQ(Platform::Json::allCases<MacModelDownloadKind>().size(), 5u);
  EXPECT_EQ(Platform::Json::fromRawValue<MacModelDownloadKind>("Standard"), std::nullopt);
  EXPECT_EQ(Lumora::inventoryLabel(MacModelDownloadKind::imageLane), "Good and High");
}

}  // namespace
