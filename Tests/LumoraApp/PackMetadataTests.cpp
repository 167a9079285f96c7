#include <gtest/gtest.h>

#include <cstring>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::NativeModelPackError;
using PackTest::expectThrows;

std::string header(std::uint64_t length) {
  std::string out = "LUMOMETA";
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out;
}

class PackMetadata : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory folder{"pack-metadata"};
  fs::path write(const std::string& name, const std::string& bytes) {
    TestSupport::writeFile(folder / name, bytes);
    return folder / name;
  }
};

TEST_F(PackMetadata, ContainersRoundTripAndHideTheirPayload) {
  const std::string payload = R"({"remotePrefix":"packs/v1"})";
  const std::string container = Lumora::makeMetadataContainer(payload);
  ASSERT_EQ(container.size(), payload.size() + 16);
  EXPECT_EQ(container.substr(0, 16), header(payload.size()));
  EXPECT_EQ(container.find("remotePrefix"), std::string::npos) << "the payload is stored masked";
  EXPECT_EQ(Lumora::readPackMetadata(write("inventory.lumeta", container)), payload);
  EXPECT_EQ(Lumora::unmaskMetadataPayload(Lumora::unmaskMetadataPayload("abc")), "abc");
  EXPECT_EQ(Lumora::openMetadataContainer("plain", false), "plain");
}

TEST_F(PackMetadata, MalformedContainersAreRefused) {
  const std::string payload = "{}";
  std::string badMagic = Lumora::makeMetadataContainer(payload);
  badMagic[3] ^= 1;
  std::string shortLength = header(payload.size() - 1) + Lumora::unmaskMetadataPayload(payload);
  std::string longLength = header(payload.size() + 1) + Lumora::unmaskMetadataPayload(payload);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"magic differs in one byte", badMagic},
      {"length field one less than the payload", shortLength},
      {"length field one more than the payload", longLength},
      {"header only", header(0)},
      {"shorter than a header", "LUMOMETA"},
      {"huge length field", header(~0ull) + "x"},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::openMetadataContainer(bytes, true); }),
              NativeModelPackError::invalidInventory())
        << name;
  }
  EXPECT_THROW(Lumora::makeMetadataContainer(""), NativeModelPackError);
  EXPECT_THROW(Lumora::makeMetadataContainer(std::string(1048577, 'x')), NativeModelPackError);
}

TEST_F(PackMetadata, SizeLimitsAreExact) {
  EXPECT_EQ(Lumora::readPackMetadata(write("max.json", std::string(1048576, 'a'))).size(), 1048576u);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(write("over.json", std::string(1048577, 'a'))); }),
            NativeModelPackError::invalidInventory());
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(write("empty.json", "")); }),
            NativeModelPackError::invalidInventory());
  const std::string largest = Lumora::makeMetadataContainer(std::string(1048576, 'b'));
  ASSERT_EQ(largest.size(), 1048592u);
  EXPECT_EQ(Lumora::readPackMetadata(write("largest.lumeta", largest)), std::string(1048576, 'b'));
  EXPECT_EQ(expectThrows<NativeModelPackError>(
                [&] { Lumora::readPackMetadata(write("oversized.lumeta", header(1048577) + std::string(1048577, 'c'))); }),
            NativeModelPackError::invalidInventory())
      << "an oversized container is refused by its size before it is read";
}

TEST_F(PackMetadata, ItemsThatAreNotPlainFilesAreRefused) {
  const fs::path target = write("real.json", "{}");
  fs::create_symlink(target, folder / "link.json");
  fs::create_directory(folder / "folder.json");
  ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);

  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(folder / "link.json"); }),
            NativeModelPackError::symbolicLink((folder / "link.json").string()))
      << "a link is refused even though its target is valid";
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(folder / "absent.json"); }),
            NativeModelPackError::missingFile((folder / "absent.json").string()));
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(folder / "folder.json"); }),
            NativeModelPackError::invalidInventory());
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::readPackMetadata(folder / "pipe.json"); }),
            NativeModelPackError::invalidInventory())
      << "a named pipe neither blocks nor passes";
}

TEST_F(PackMetadata, OnlyTheExactLowerCaseExtensionMakesAContainer) {
  const std::string container = Lumora::makeMetadataContainer("{}");
  EXPECT_EQ(Lumora::readPackMetadata(write("upper.LUMETA", container)), container) << "read as a plain file";
  EXPECT_TRUE(Lumora::isMetadataContainerPath("a/b.lumeta"));
  EXPECT_FALSE(Lumora::isMetadataContainerPath("a/b.lumeta.json"));
  EXPECT_FALSE(Lumora::isMetadataContainerPath("a/.lumeta"));
}

TEST_F(PackMetadata, PackFileValuesFollowOnlyLinksIntoTheSharedStore) {
  const fs::path shared = Platform::UserDirectories::home() / "Models" / "_shared";
  PackTest::writeSized(shared / "blob.bin", 7);
  PackTest::writeSized(folder / "outside.bin", 7);
  fs::create_symlink(shared / "blob.bin", folder / "shared-link");
  fs::create_symlink(folder / "outside.bin", folder / "outside-link");
  PackTest::writeSized(folder / "plain.bin", 3);

  auto plain = Lumora::packFileValues(folder / "plain.bin", "plain.bin");
  EXPECT_TRUE(plain.isRegularFile);
  EXPECT_EQ(plain.size, 3u);
  auto linked = Lumora::packFileValues(folder / "shared-link", "weights/shared-link");
  EXPECT_TRUE(linked.isRegularFile);
  EXPECT_EQ(linked.size, 7u);
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { Lumora::packFileValues(folder / "outside-link", "weights/o"); }),
            NativeModelPackError::symbolicLink("weights/o"));
  EXPECT_THROW(Lumora::packFileValues(folder / "missing", "weights/m"), Platform::FileSystemError);
  fs::remove_all(Platform::UserDirectories::home() / "Models");
}

}  // namespace
