#include <gtest/gtest.h>

#include <limits>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackManifest.h"
#include "PackTestSupport.h"
#include "Platform/Json/Json.h"

namespace {

using Lumora::NativeModelPackError;
using Lumora::NativeModelPackManifest;
using Kind = NativeModelPackError::Kind;

std::optional<Kind> validationFailure(const NativeModelPackManifest& m) {
  try {
    m.validate();
  } catch (const NativeModelPackError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(NativeModelPackManifest, ValidationRulesApplyInOrder) {
  struct Case {
    const char* name;
    std::function<void(NativeModelPackManifest&)> change;
    std::optional<Kind> expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"schema", [](auto& m) { m.schema = "lumora.native-model-pack.v2"; }, Kind::unsupportedSchema},
      {"schema before precision",
       [](auto& m) {
         m.schema = "x";
         m.production.metal = "4.0";
       },
       Kind::unsupportedSchema},
      {"metal 4.0", [](auto& m) { m.production.metal = "4.0"; }, Kind::unpromotedPrecision},
      {"dit", [](auto& m) { m.production.dit = "int4"; }, Kind::unpromotedPrecision},
      {"text", [](auto& m) { m.production.text = "int8"; }, Kind::unpromotedPrecision},
      {"vae", [](auto& m) { m.production.vae = "fp16"; }, Kind::unpromotedPrecision},
      {"empty files",
       [](auto& m) {
         m.files.clear();
         m.totalBytes = 0;
       },
       Kind::invalidInventory},
      {"duplicate path even when the total matches",
       [](auto& m) {
         m.files.push_back(m.files.front());
         m.totalBytes += m.files.front().bytes;
       },
       Kind::invalidInventory},
      {"total differs", [](auto& m) { m.totalBytes += 1; }, Kind::totalBytesMismatch},
      {"sizes overflow before the total is compared",
       [](auto& m) {
         m.files = {{"weights/a", std::numeric_limits<std::uint64_t>::max(), ""}, {"weights/b", 1, ""}};
         m.totalBytes = 0;
       },
       Kind::invalidInventory},
  };
  for (const auto& c : cases) {
    auto m = PackTest::smallManifest();
    c.change(m);
    EXPECT_EQ(validationFailure(m), c.expected) << c.name;
  }
}

TEST(NativeModelPackManifest, PathsMustStayInsideRuntimeOrWeights) {
  const std::vector<std::pair<std::string, bool>> paths = {
      {"runtime/a.bin", true},     {"weights/x/y.bin", true},   {"runtime", true},
      {"models/a.bin", false},     {"/runtime/a.bin", false},   {"runtime/", false},
      {"runtime//a.bin", false},   {"runtime/./a.bin", false},  {"runtime/../a.bin", false},
      {"", false},                 {"runtimes/a", false},       {"weights/..", false},
  };
  for (const auto& [path, accepted] : paths) {
    auto m = PackTest::manifest({{path, 4, "r"}});
    EXPECT_EQ(validationFailure(m), accepted ? std::nullopt : std::optional(Kind::invalidInventory)) << path;
  }
}

TEST(NativeModelPackManifest, DecodesTheDocumentStrictly) {
  const auto m = PackTest::smallManifest();
  EXPECT_EQ(NativeModelPackManifest::decode(PackTest::json(m)), m);

  auto document = m.toJson();
  EXPECT_EQ(document.begin().key(), "schema");
  EXPECT_TRUE(document.contains("total_bytes"));
  EXPECT_TRUE(document.contains("redistribution_gate"));
  document["unknown"] = 1;
  EXPECT_EQ(NativeModelPackManifest::fromJson(document, {}), m) << "unknown keys are ignored";

  const std::vector<std::pair<const char*, std::function<void(Platform::Json::Value&)>>> broken = {
      {"missing key", [](auto& d) { d.erase("redistribution_gate"); }},
      {"negative size", [](auto& d) { d["files"][0]["bytes"] = -1; }},
      {"fractional size", [](auto& d) { d["files"][0]["bytes"] = 1.5; }},
      {"total as text", [](auto& d) { d["total_bytes"] = "20"; }},
      {"missing role", [](auto& d) { d["files"][0].erase("role"); }},
      {"production not an object", [](auto& d) { d["production"] = "bf16"; }},
  };
  for (const auto& [name, change] : broken) {
    auto copy = m.toJson();
    change(copy);
    EXPECT_THROW(NativeModelPackManifest::fromJson(copy, {}), Platform::Json::DecodingError) << name;
  }
  EXPECT_THROW(NativeModelPackManifest::decode(R"({"schema":"lumora.native-model-pack.v1","version":"v","files":[{"path":"weights/a","bytes":18446744073709551616,"role":""}],"production":{"dit":"int8-pc-w8a8","text":"int8-g32","vae":"bf16","metal":"4.1"},"total_bytes":0,"redistribution_gate":""})"),
               Platform::Json::DecodingError)
      << "a size above 2^64 - 1";
}

TEST(NativeModelPackManifest, EqualityCoversEveryField) {
  const auto base = PackTest::smallManifest();
  auto gate = base;
  gate.redistributionGate = "public";
  auto role = base;
  role.files[1].role = "vae";
  auto order = base;
  std::swap(order.files[0], order.files[2]);
  EXPECT_NE(base, gate);
  EXPECT_NE(base, role);
  EXPECT_NE(base, order);
  EXPECT_EQ(base, PackTest::smallManifest());
}

TEST(NativeModelPackError, SentencesNameTheirPayload) {
  EXPECT_STREQ(NativeModelPackError::missingFile("weights/a.bin").what(), "The model pack is missing weights/a.bin.");
  EXPECT_STREQ(NativeModelPackError::fileSizeMismatch("a").what(), "The model pack has an invalid size for a.");
  EXPECT_STREQ(NativeModelPackError::symbolicLink("l").what(), "The model pack contains a symbolic link at l.");
  EXPECT_STREQ(NativeModelPackError::unexpectedFile(".DS_Store").what(),
               "The model pack contains an unexpected file at .DS_Store.");
  EXPECT_STREQ(NativeModelPackError::insufficientStorage(5'000'000'000, 1'000'000'000).what(),
               "Lumora needs 5 GB free. 1 GB is available.");
  EXPECT_STREQ(NativeModelPackError::manifestMismatch().what(), "The model pack manifest has changed.");
  EXPECT_STREQ(NativeModelPackError::packIdentityMismatch().what(), "The active model pack identity does not match.");
  EXPECT_EQ(NativeModelPackError::missingFile("a"), NativeModelPackError::missingFile("a"));
  EXPECT_NE(NativeModelPackError::missingFile("a"), NativeModelPackError::missingFile("b"));
  EXPECT_NE(NativeModelPackError::insufficientStorage(2, 1), NativeModelPackError::insufficientStorage(3, 1));
}

TEST(NativeModelPackError, ByteCountsReadLikeFileSizes) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 KB"},
      {12'499, "12 KB"},       {1'250'000, "1.3 MB"},  {12'300'000'000, "12.3 GB"}, {12'345'678'901, "12.35 GB"},
      {999'999'999, "1 GB"},   {2'147'483'648, "2.15 GB"}, {5'000'000'000'000, "5 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Lumora::formatFileByteCount(bytes), text) << bytes;
}

}  // namespace
