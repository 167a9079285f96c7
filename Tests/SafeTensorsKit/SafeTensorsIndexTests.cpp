#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SafeTensorsKit/SafeTensorsIndex.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

using namespace SafeTensorsKit;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SafeTensorsIndex indexOf(const std::string& text, std::optional<std::filesystem::path> source = std::nullopt) {
  return SafeTensorsIndex(bytesOf(text), std::move(source));
}

std::optional<SafeTensorsError> buildError(const std::string& text) {
  try {
    indexOf(text);
    return std::nullopt;
  } catch (const SafeTensorsError& error) {
    return error;
  }
}

std::string withShard(const std::string& shard) {
  // JSON-escape the backslashes and NULs the cases use.
  std::string escaped;
  for (char c : shard) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\0') escaped += "\\u0000";
    else escaped.push_back(c);
  }
  return R"({"weight_map":{"w":")" + escaped + R"("}})";
}

}  // namespace

TEST(SafeTensorsIndex, ReadsTheWeightMapAndIgnoresOtherMembers) {
  SafeTensorsIndex index = indexOf(
      R"({"metadata":{"total_size":10,"a":1,"a":2},"weight_map":{"x":"model-00001-of-00002.safetensors","y":"sub/model-00002-of-00002.safetensors"}})");
  EXPECT_EQ(index.weightMap().size(), 2u);
  EXPECT_EQ(index.shardPath("y"), "sub/model-00002-of-00002.safetensors");
  EXPECT_FALSE(index.sourceURL().has_value());
  // Member names match after snake_case-to-camelCase conversion, which lower-cases the first piece.
  for (const std::string member : {"weightMap", "WEIGHT_MAP", "weight__map"}) {
    EXPECT_EQ(indexOf(R"({")" + member + R"(":{"x":"a.safetensors"}})").shardPath("x"), "a.safetensors") << member;
  }
}

TEST(SafeTensorsIndex, DocumentErrors) {
  EXPECT_EQ(buildError(R"({"weight_map":{"w":"a","w":"b"}})"), SafeTensorsError::duplicateTensorName("w"));
  EXPECT_EQ(buildError(R"({"other":{"w":"a","w":"b"},"weight_map":{"w":"a"}})"), std::nullopt);
  EXPECT_EQ(buildError(R"({"weight_map":{}} x)"), SafeTensorsError::invalidIndex("malformed"));
  for (const std::string text : {R"({"metadata":{}})", R"({"_weight_map":{}})", R"([])", R"({"weight_map":[]})", R"({"weight_map":{"w":1}})",
                                 R"({"weight_map":null})",
                                 R"({"metadata":{"total_size":1e400},"weight_map":{}})"}) {
    auto error = buildError(text);
    ASSERT_TRUE(error.has_value()) << text;
    EXPECT_EQ(error->kind(), SafeTensorsError::Kind::invalidIndex) << text;
    EXPECT_NE(error->text(), "malformed") << text;
  }
  // Repeats nested deep below the weight map are not the index's business, and cost no more
  // than the document's size to pass over.
  std::string deep = R"({"metadata":)";
  for (int i = 0; i < 10000; ++i) deep += R"({"w":)";
  deep += "0";
  for (int i = 0; i < 10000; ++i) deep += R"(,"w":0})";
  EXPECT_EQ(buildError(deep + R"(,"weight_map":{"w":"a","w":"b"}})"), SafeTensorsError::duplicateTensorName("w"));
  EXPECT_EQ(buildError(deep + R"(,"weight_map":{"w":"a"}})"), std::nullopt);
  auto missing = buildError(R"({"metadata":{}})");
  EXPECT_NE(missing->text().find("weightMap"), std::string::npos) << missing->what();
}

TEST(SafeTensorsIndex, RejectsUnsafeShardPaths) {
  const std::vector<std::string> unsafe = {
      "",  std::string("a\0b", 3), "/etc/passwd", "absolute/x.safetensors", "https://example.com/x.safetensors",
      "C:\\x.safetensors", "file:x", "a//b", "a/", "./a", "a/./b", "../a", "a/../b", "%2E%2E/x", "a\\..\\b", "a\\\\b", "a:b/c",
  };
  for (const std::string& path : unsafe) {
    EXPECT_EQ(buildError(withShard(path)), SafeTensorsError::invalidShardPath(path)) << path;
  }
  for (const std::string path : {"sub/model.safetensors", "a\\b.safetensors", "model.safetensors", "%zz/a", "1a:b/c"}) {
    EXPECT_EQ(buildError(withShard(path)), std::nullopt) << path;
  }
  EXPECT_EQ(std::string(SafeTensorsError::invalidShardPath("../a").what()), "Unsafe shard path: ../a.");
  // A map read under another spelling of the member is checked just the same.
  EXPECT_EQ(buildError(R"({"weightMap":{"w":"/etc/passwd"}})"), SafeTensorsError::invalidShardPath("/etc/passwd"));
  EXPECT_EQ(buildError(R"({"weight__map":{"w":"../up"}})"), SafeTensorsError::invalidShardPath("../up"));
  // The first unsafe path in document order is reported.
  EXPECT_EQ(buildError(R"({"weight_map":{"z":"/abs","a":"../up"}})"), SafeTensorsError::invalidShardPath("/abs"));
}

TEST(SafeTensorsIndex, ResolvesShardsInsideTheBaseFolder) {
  TestSupport::TemporaryDirectory dir;
  TestSupport::writeFile(dir / "ckpt" / "model.safetensors.index.json",
                         R"({"weight_map":{"w":"sub/one.safetensors","v":"a\\b.safetensors"}})");
  SafeTensorsIndex index(dir / "ckpt" / "model.safetensors.index.json");
  EXPECT_EQ(index.sourceURL(), dir / "ckpt" / "model.safetensors.index.json");
  EXPECT_EQ(index.shardURL("w"), dir / "ckpt" / "sub" / "one.safetensors");
  EXPECT_EQ(index.shardURL("w", dir.path() / "other"), dir / "other" / "sub" / "one.safetensors");
  EXPECT_EQ(index.shardURL("w", std::filesystem::path(dir.path().string() + "/other/")),
            dir / "other" / "sub" / "one.safetensors");
  EXPECT_EQ(index.shardURL("w", dir.path() / "x" / ".." / "other"), dir / "other" / "sub" / "one.safetensors");
  EXPECT_EQ(index.shardURL("v").parent_path(), dir / "ckpt");
  try {
    index.shardURL("missing");
    FAIL();
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error, SafeTensorsError::tensorNotFound("missing"));
  }

  SafeTensorsIndex fromBytes = indexOf(R"({"weight_map":{"w":"x.safetensors"}})");
  try {
    fromBytes.shardURL("w");
    FAIL();
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error, SafeTensorsError::invalidIndex("A source URL or base directory is required."));
    EXPECT_EQ(std::string(error.what()), "Invalid safetensors index: A source URL or base directory is required.");
  }
  // The name is looked up before the folder is considered.
  EXPECT_THROW(
      {
        try {
          fromBytes.shardURL("nope");
        } catch (const SafeTensorsError& error) {
          EXPECT_EQ(error.kind(), SafeTensorsError::Kind::tensorNotFound);
          throw;
        }
      },
      SafeTensorsError);
}

TEST(SafeTensorsIndex, UnreadableFileIsAnInvalidIndex) {
  TestSupport::TemporaryDirectory dir;
  try {
    SafeTensorsIndex index(dir / "missing.json");
    FAIL();
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error.kind(), SafeTensorsError::Kind::invalidIndex);
    EXPECT_NE(error.text().find("missing.json"), std::string::npos);
  }
}
