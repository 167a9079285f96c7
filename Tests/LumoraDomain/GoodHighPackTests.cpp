#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "LumoraCore/Error.h"
#include "LumoraDomain/GoodHighPackAdmission.h"
#include "LumoraDomain/GoodHighPackError.h"
#include "LumoraDomain/GoodHighPackManifest.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Json/Json.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace LumoraDomain;
namespace fs = std::filesystem;
using Error = GoodHighPackError;
using Manifest = GoodHighPackManifest;
using TestSupport::TemporaryDirectory;
using TestSupport::writeFile;

std::string nativeHeader(std::string_view magic, std::uint32_t version, std::size_t totalSize) {
  std::string bytes(magic);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  bytes.resize(totalSize, 'x');
  return bytes;
}

// A valid manifest of precision `nativeInt8G32TextH256DiTFP16EncoderBF16Decoder` (DiT v1, VAE v3)
// whose files are filled with these contents.
struct Pack {
  Manifest manifest;
  std::map<std::string, std::string> contents;

  Pack() {
    contents = {
        {"metal/lumora.metallib", "metallib"},
        {"scheduler/scheduler.json", "{}"},
        {"text/encoder.bin", "encoder-weights"},
        {"tokenizer/tokenizer.json", "tokens"},
        {"transformer/dit.lupk", nativeHeader("LUDITPK1", 1, 40)},
        {"vae/vae.lupk", nativeHeader("LUVAEPK1", 3, 20)},
    };
    manifest.schema = "lumora.good-high-pack.v2";
    manifest.engine = "lumora-good-high";
    manifest.version = "1.0.0";
    manifest.nativeRuntime = std::string(Manifest::nativeRuntimeIdentifier);
    manifest.precision = GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder;
    manifest.source = {"lumora/good-high", "0123456789abcdef"};
    manifest.components.textEncoder = component("text/encoder.bin", "native-int8-g32");
    manifest.components.tokenizer = component("tokenizer/tokenizer.json", "tokenizer-json");
    manifest.components.transformer = component("transformer/dit.lupk", "lumora-dit-pack-v1");
    manifest.components.vae = component("vae/vae.lupk", "lumora-vae-pack-v3");
    manifest.components.metalLibrary = component("metal/lumora.metallib", "metallib");
    manifest.components.scheduler = component("scheduler/scheduler.json", "scheduler-json");
    manifest.recipes = {GoodHighRecipe::fixedEuler};
    const std::map<std::string, std::string> roles = {
        {"metal/lumora.metallib", "metal-library"}, {"scheduler/scheduler.json", "scheduler"},
        {"text/encoder.bin", "text-encoder"},       {"tokenizer/tokenizer.json", "tokenizer"},
        {"transformer/dit.lupk", "transformer"},    {"vae/vae.lupk", "vae"}};
    for (const auto& [path, bytes] : contents) {
      manifest.files.push_back({path, bytes.size(), roles.at(path)});
      manifest.totalBytes += bytes.size();
    }
    manifest.redistributionGate = "approved";
    manifest.productRoster = {{"lumoraImage"}, {"approved", "contract-only", true}};
  }

  Manifest::Component component(const std::string& path, const std::string& format) const {
    return {path, contents.at(path).size(), format};
  }

  // Adds a listed file (keeping the list sorted and the total right).
  void addFile(const std::string& path, const std::string& bytes, const std::string& role = "extra") {
    contents[path] = bytes;
    manifest.files.clear();
    manifest.totalBytes = 0;
    for (const auto& [p, b] : contents) {
      std::string r = role;
      for (const auto& [name, c] : manifest.components.roleEntries()) {
        if (c->path == p) r = std::string(name);
      }
      manifest.files.push_back({p, b.size(), r});
      manifest.totalBytes += b.size();
    }
  }

  std::string manifestBytes() const { return Platform::Json::dumpPretty(manifest.toJson()); }

  void write(const fs::path& folder) const {
    fs::create_directories(folder);
    for (const auto& [path, bytes] : contents) writeFile(folder / path, bytes);
    writeFile(folder / "lumora-good-high.json", manifestBytes());
  }
};

template <class F>
std::optional<Error> packError(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

std::optional<Error> validationError(const Manifest& manifest) {
  return packError([&] { manifest.validate(); });
}

const std::function<bool()> never = [] { return false; };

GoodHighPackIdentity admitFolder(const fs::path& folder, std::optional<std::string> expected = std::nullopt,
                                 const std::function<bool()>& isCancelled = never) {
  return GoodHighPackAdmission::admit(folder, expected, isCancelled);
}

std::optional<Error> admissionError(const fs::path& folder, std::optional<std::string> expected = std::nullopt) {
  return packError([&] { admitFolder(folder, expected); });
}

// ---------------------------------------------------------------------------------------------
// Manifest form and rules.

TEST(GoodHighPackManifest, CodesItsMixedStyleKeysAndReadsBackEqual) {
  Pack pack;
  Platform::Json::Value json = pack.manifest.toJson();
  for (const char* key : {"native_runtime", "total_bytes", "redistribution_gate", "product_roster"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  EXPECT_TRUE(json["components"].contains("text_encoder"));
  EXPECT_TRUE(json["components"].contains("metal_library"));
  EXPECT_TRUE(json["product_roster"].contains("lumoraImage"));
  EXPECT_TRUE(json["product_roster"]["lumoraImage"].contains("native_image_runtime"));
  EXPECT_FALSE(json.contains("turboAdapterMerged"));
  EXPECT_EQ("native-int8g32-text-h256-dit-fp16-encoder-bf16-decoder", json["precision"]);

  json["unlisted"] = 5;
  json["turboAdapterMerged"] = nullptr;
  EXPECT_EQ(pack.manifest, Platform::Json::decode<Manifest>(json));

  pack.manifest.turboAdapterMerged = true;
  EXPECT_EQ(true, pack.manifest.toJson()["turboAdapterMerged"]);
  EXPECT_EQ(pack.manifest, Platform::Json::decode<Manifest>(pack.manifest.toJson()));

  Platform::Json::Value missing = pack.manifest.toJson();
  missing["components"].erase("scheduler");
  EXPECT_THROW(Platform::Json::decode<Manifest>(missing), Platform::Json::DecodingError);
  Platform::Json::Value negative = pack.manifest.toJson();
  negative["total_bytes"] = -1;
  EXPECT_THROW(Platform::Json::decode<Manifest>(negative), Platform::Json::DecodingError);
}

TEST(GoodHighPackManifest, RelativePathRule) {
  for (const char* good : {"a", "a/b.bin", ".hidden/x", "a..b/c"}) {
    EXPECT_TRUE(Manifest::isValidRelativePath(good)) << good;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", "."}) {
    EXPECT_FALSE(Manifest::isValidRelativePath(bad)) << bad;
  }
}

TEST(GoodHighPackManifest, ValidationReportsTheFirstBrokenRule) {
  EXPECT_FALSE(validationError(Pack().manifest));

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string description;
  };
  const std::string unsorted = "The pack inventory is invalid: inventory must be nonempty, unique and path-sorted.";
  const Case cases[] = {
      {"schema", [](Manifest& m) { m.schema = "lumora.good-high-pack.v1"; },
       "Unsupported pack schema: lumora.good-high-pack.v1."},
      {"schema before runtime", [](Manifest& m) { m.schema = ""; m.engine = "x"; }, "Unsupported pack schema: ."},
      {"engine", [](Manifest& m) { m.engine = "lumora"; }, "The pack engine or native runtime is invalid."},
      {"runtime", [](Manifest& m) { m.nativeRuntime = "other-metal-4.1"; }, "The pack engine or native runtime is invalid."},
      {"version", [](Manifest& m) { m.version = ""; }, "The pack metadata is invalid."},
      {"repository", [](Manifest& m) { m.source.repository = ""; }, "The pack metadata is invalid."},
      {"short revision", [](Manifest& m) { m.source.revision = "abcdef"; }, "The pack metadata is invalid."},
      {"gate", [](Manifest& m) { m.redistributionGate = "pending"; }, "The pack metadata is invalid."},
      {"roster", [](Manifest& m) { m.productRoster.adopted = {"other"}; }, "The pack metadata is invalid."},
      {"adoption", [](Manifest& m) { m.productRoster.lumoraImage.adoption = "Approved"; }, "The pack metadata is invalid."},
      {"image runtime", [](Manifest& m) { m.productRoster.lumoraImage.nativeImageRuntime = "full"; },
       "The pack metadata is invalid."},
      {"payload", [](Manifest& m) { m.productRoster.lumoraImage.payloadInThisPack = false; }, "The pack metadata is invalid."},
      {"text format", [](Manifest& m) { m.components.textEncoder.format = "native-bf16"; },
       "The pack component does not match: text precision."},
      {"dit format", [](Manifest& m) { m.components.transformer.format = "lumora-dit-pack-v2"; },
       "The pack component does not match: transformer precision."},
      {"vae format", [](Manifest& m) { m.components.vae.format = "lumora-vae-pack-v1"; },
       "The pack component does not match: vae precision."},
      {"two recipes", [](Manifest& m) { m.recipes.push_back(GoodHighRecipe::fixedEuler); }, "The pack recipes are invalid."},
      {"other recipe", [](Manifest& m) { m.recipes = {GoodHighRecipe::dynamicExponentialEuler}; }, "The pack recipes are invalid."},
      {"guidance", [](Manifest& m) { m.recipes[0].guidance = 1.5f; }, "The pack recipes are invalid."},
      {"terminal sigma", [](Manifest& m) { m.recipes[0].terminalSigma = 0.1f; }, "The pack recipes are invalid."},
      {"empty inventory", [](Manifest& m) { m.files.clear(); }, unsorted},
      {"unsorted", [](Manifest& m) { std::swap(m.files[0], m.files[1]); }, unsorted},
      {"repeated", [](Manifest& m) { m.files[1] = m.files[0]; }, unsorted},
      {"canonically repeated",
       [](Manifest& m) {
         m.files = {{"caf\xC3\xA9", 1, "x"}, {"cafe\xCC\x81", 1, "x"}};
         std::swap(m.files[0], m.files[1]);  // byte order: "cafe\u0301" < "caf\u00E9"
       },
       unsorted},
      {"zero bytes", [](Manifest& m) { m.files[0].bytes = 0; }, "The pack inventory is invalid: metal/lumora.metallib."},
      {"empty role", [](Manifest& m) { m.files[2].role = ""; }, "The pack inventory is invalid: text/encoder.bin."},
      {"dot-dot piece", [](Manifest& m) { m.files.insert(m.files.begin(), {"../x", 1, "x"}); },
       "The pack inventory is invalid: ../x."},
      {"dot piece", [](Manifest& m) { m.files.insert(m.files.begin(), {"./x", 1, "x"}); },
       "The pack inventory is invalid: ./x."},
      {"leading slash", [](Manifest& m) { m.files.insert(m.files.begin(), {"/x", 1, "x"}); },
       "The pack inventory is invalid: /x."},
      {"double slash", [](Manifest& m) { m.files.push_back({"z//x", 1, "x"}); }, "The pack inventory is invalid: z//x."},
      {"trailing slash", [](Manifest& m) { m.files.push_back({"z/", 1, "x"}); }, "The pack inventory is invalid: z/."},
      {"overflow, not mismatch",
       [](Manifest& m) {
         m.files.push_back({"z1", std::numeric_limits<std::uint64_t>::max(), "x"});
         m.totalBytes = 7;
       },
       "The pack byte count exceeds its supported range."},
      {"total", [](Manifest& m) { m.totalBytes += 1; }, "The pack total byte count does not match its inventory."},
      {"component role", [](Manifest& m) { m.files[4].role = "dit"; }, "The pack component does not match: transformer."},
      {"component size", [](Manifest& m) { m.components.vae.bytes += 1; }, "The pack component does not match: vae."},
      {"component unlisted", [](Manifest& m) { m.components.scheduler.path = "scheduler/other.json"; },
       "The pack component does not match: scheduler."},
      {"component format empty", [](Manifest& m) { m.components.metalLibrary.format = ""; },
       "The pack component does not match: metal-library."},
      {"component path", [](Manifest& m) { m.components.tokenizer.path = "tokenizer//tokenizer.json"; },
       "The pack component does not match: tokenizer."},
  };
  for (const auto& c : cases) {
    Manifest m = Pack().manifest;
    c.change(m);
    auto error = validationError(m);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(c.description, error->what()) << c.name;
  }
}

TEST(GoodHighPackManifest, FormatsFollowThePrecision) {
  // The legacy precision has no format rules at all.
  Manifest legacy = Pack().manifest;
  legacy.precision = GoodHighPrecision::int8ConvRotBF16;
  legacy.components.textEncoder.format = "anything";
  legacy.components.transformer.format = "lumora-dit-pack-v9";
  legacy.components.vae.format = "other";
  EXPECT_FALSE(validationError(legacy));

  struct Case {
    GoodHighPrecision precision;
    const char* text;
    const char* dit;
    const char* vae;
  };
  const Case cases[] = {
      {GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE, "native-int8-g32", "lumora-dit-pack-v1", "lumora-vae-pack-v1"},
      {GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder, "native-int8-g32", "lumora-dit-pack-v2",
       "lumora-vae-pack-v3"},
      {GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder, "native-int8-g32", "lumora-dit-pack-v3",
       "lumora-vae-pack-v3"},
      {GoodHighPrecision::nativeBF16TextH256DiTFP16EncoderBF16Decoder, "native-bf16", "lumora-dit-pack-v1",
       "lumora-vae-pack-v3"},
      {GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder, "native-bf16",
       "lumora-dit-pack-v2", "lumora-vae-pack-v3"},
  };
  for (const auto& c : cases) {
    Manifest m = Pack().manifest;
    m.precision = c.precision;
    m.components.textEncoder.format = c.text;
    m.components.transformer.format = c.dit;
    m.components.vae.format = c.vae;
    EXPECT_FALSE(validationError(m)) << c.dit;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the manifest.

TEST(GoodHighPackAdmission, ReadsTheManifestWithItsExactBytes) {
  TemporaryDirectory home;
  Pack pack;
  pack.write(home / "pack");
  auto contents = GoodHighPackAdmission::readManifest(home / "pack");
  EXPECT_EQ(pack.manifest, contents.manifest);
  EXPECT_EQ(pack.manifestBytes(), contents.bytes);
}

TEST(GoodHighPackAdmission, ManifestFileLimits) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";
  pack.write(folder);
  const fs::path manifest = folder / "lumora-good-high.json";
  const std::string compact = Platform::Json::dump(pack.manifest.toJson());
  const std::string tooLarge = "The pack inventory is invalid: lumora-good-high.json.";

  // Exactly the cap is accepted (trailing white space is still JSON).
  writeFile(manifest, compact + std::string(Manifest::maximumManifestBytes - compact.size(), ' '));
  EXPECT_EQ(Manifest::maximumManifestBytes, GoodHighPackAdmission::readManifest(folder).bytes.size());

  writeFile(manifest, compact + std::string(Manifest::maximumManifestBytes + 1 - compact.size(), ' '));
  EXPECT_EQ(tooLarge, packError([&] { GoodHighPackAdmission::readManifest(folder); })->what());

  writeFile(manifest, "");
  EXPECT_EQ(tooLarge, packError([&] { GoodHighPackAdmission::readManifest(folder); })->what());

  writeFile(manifest, "{not json");
  EXPECT_THROW(GoodHighPackAdmission::readManifest(folder), Platform::Json::DecodingError);

  fs::remove(manifest);
  fs::create_directory(manifest);
  EXPECT_EQ(tooLarge, packError([&] { GoodHighPackAdmission::readManifest(folder); })->what());

  fs::remove(manifest);
  ASSERT_EQ(0, ::mkfifo(manifest.c_str(), 0600));
  EXPECT_EQ(tooLarge, packError([&] { GoodHighPackAdmission::readManifest(folder); })->what());

  fs::remove(manifest);
  EXPECT_THROW(GoodHighPackAdmission::readManifest(folder), Platform::FileSystemError);
}

TEST(GoodHighPackAdmission, RefusesLinkedFoldersAndManifests) {
  TemporaryDirectory home;
  Pack pack;
  pack.write(home / "pack");
  fs::create_directory_symlink(home / "pack", home / "linked");
  EXPECT_EQ("The pack inventory is invalid: " + (home / "linked").string() + ".",
            std::string(packError([&] { GoodHighPackAdmission::readManifest(home / "linked"); })->what()));
  EXPECT_EQ(Error::invalidInventory((home / "pack/vae/vae.lupk").string()),
            packError([&] { GoodHighPackAdmission::readManifest(home / "pack/vae/vae.lupk"); }));
  EXPECT_THROW(GoodHighPackAdmission::readManifest(home / "absent"), Platform::FileSystemError);
  // A trailing separator still names the link, not the folder it points to; a real folder spelled
  // that way is fine.
  for (const char* suffix : {"/", "/.", "//./"}) {
    const std::string linked = (home / "linked").string() + suffix;
    EXPECT_EQ(Error::invalidInventory(linked), packError([&] { GoodHighPackAdmission::readManifest(linked); }))
        << suffix;
    EXPECT_EQ(pack.manifest.precision, admitFolder((home / "pack").string() + suffix).precision) << suffix;
  }

  fs::rename(home / "pack/lumora-good-high.json", home / "manifest.json");
  fs::create_symlink(home / "manifest.json", home / "pack/lumora-good-high.json");
  EXPECT_EQ(Error::symbolicLink("lumora-good-high.json"),
            packError([&] { GoodHighPackAdmission::readManifest(home / "pack"); }));
}

// ---------------------------------------------------------------------------------------------
// Admission.

TEST(GoodHighPackAdmission, AdmitsAnExactPackAndToleratesFinderLeftovers) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";
  pack.write(folder);
  EXPECT_EQ(GoodHighPackIdentity{GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder}, admitFolder(folder));
  EXPECT_EQ(pack.manifest.precision, admitFolder(folder, pack.manifestBytes()).precision);

  writeFile(folder / ".DS_Store", "finder");
  writeFile(folder / "vae/.DS_Store", "finder");
  fs::create_directories(folder / "empty/nested");
  EXPECT_NO_THROW(admitFolder(folder));

  writeFile(folder / "vae/.hidden", "x");
  EXPECT_EQ(Error::unexpectedFile("vae/.hidden"), admissionError(folder));
}

TEST(GoodHighPackAdmission, ReportsUnexpectedFilesBeforeMissingOnesAlphabetically) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";
  pack.write(folder);
  fs::remove(folder / "tokenizer/tokenizer.json");
  fs::remove(folder / "metal/lumora.metallib");
  EXPECT_EQ(Error::missingFile("metal/lumora.metallib"), admissionError(folder));

  writeFile(folder / "zeta.txt", "z");
  writeFile(folder / "b/alpha.txt", "a");
  writeFile(folder / "text/encoder.bin.bak", "a");
  EXPECT_EQ(Error::unexpectedFile("b/alpha.txt"), admissionError(folder));
  EXPECT_EQ("The pack contains an unexpected file: b/alpha.txt.", std::string(admissionError(folder)->what()));

  fs::remove_all(folder);
  pack.write(folder);
  fs::remove(folder / "lumora-good-high.json");
  EXPECT_THROW(admitFolder(folder), Platform::FileSystemError);
}

TEST(GoodHighPackAdmission, RefusesLinksAnywhereAndOddFiles) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";

  // A link to a listed file inside the pack is still a link.
  pack.write(folder);
  fs::rename(folder / "text/encoder.bin", folder / "encoder-real.bin");
  fs::create_symlink("../encoder-real.bin", folder / "text/encoder.bin");
  EXPECT_EQ(Error::symbolicLink("text/encoder.bin"), admissionError(folder));

  fs::remove_all(folder);
  pack.write(folder);
  fs::create_directory_symlink(home.path(), folder / "outside");
  EXPECT_EQ(Error::symbolicLink("outside"), admissionError(folder));

  fs::remove_all(folder);
  pack.write(folder);
  ASSERT_EQ(0, ::mkfifo((folder / "pipe").c_str(), 0600));
  EXPECT_EQ(Error::invalidInventory("pipe"), admissionError(folder));

  // A listed path that is a folder on disk is missing as a file; what is inside it is unexpected.
  fs::remove_all(folder);
  pack.addFile("weights/extra", "1234");
  pack.write(folder);
  fs::remove(folder / "weights/extra");
  fs::create_directory(folder / "weights/extra");
  EXPECT_EQ(Error::missingFile("weights/extra"), admissionError(folder));
  writeFile(folder / "weights/extra/inner", "1234");
  EXPECT_EQ(Error::unexpectedFile("weights/extra/inner"), admissionError(folder));
}

TEST(GoodHighPackAdmission, ChecksSizesAndNativeHeaders) {
  TemporaryDirectory home;
  const fs::path folder = home / "pack";
  struct Case {
    const char* name;
    std::function<void(Pack&)> change;  // changes the files, not the manifest
    std::string description;
  };
  const Case cases[] = {
      {"size", [](Pack& p) { p.contents["text/encoder.bin"] += "!"; },
       "The pack file has an unexpected size: text/encoder.bin."},
      {"dit magic", [](Pack& p) { p.contents["transformer/dit.lupk"] = nativeHeader("LUVAEPK1", 1, 40); },
       "The pack component does not match: native DiT header."},
      {"dit version", [](Pack& p) { p.contents["transformer/dit.lupk"] = nativeHeader("LUDITPK1", 2, 40); },
       "The pack component does not match: native DiT precision version."},
      {"vae version", [](Pack& p) { p.contents["vae/vae.lupk"] = nativeHeader("LUVAEPK1", 1, 20); },
       "The pack component does not match: native VAE precision version."},
      {"version is little-endian",
       [](Pack& p) { p.contents["vae/vae.lupk"] = nativeHeader("LUVAEPK1", 0x03000000, 20); },
       "The pack component does not match: native VAE precision version."},
  };
  for (const auto& c : cases) {
    Pack pack;
    fs::remove_all(folder);
    pack.write(folder);
    c.change(pack);
    for (const auto& [path, bytes] : pack.contents) writeFile(folder / path, bytes);
    auto error = admissionError(folder);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(c.description, error->what()) << c.name;
  }

  // A transformer shorter than its header.
  Pack shortPack;
  shortPack.addFile("transformer/dit.lupk", "LUDITPK1");
  shortPack.manifest.components.transformer.bytes = 8;
  fs::remove_all(folder);
  shortPack.write(folder);
  EXPECT_EQ(Error::componentMismatch("native DiT header"), admissionError(folder));

  // The legacy precision reads no header at all.
  Pack legacy;
  legacy.manifest.precision = GoodHighPrecision::int8ConvRotBF16;
  legacy.contents["transformer/dit.lupk"] = std::string(40, 'z');
  legacy.contents["vae/vae.lupk"] = std::string(20, 'z');
  fs::remove_all(folder);
  legacy.write(folder);
  EXPECT_EQ(GoodHighPrecision::int8ConvRotBF16, admitFolder(folder).precision);
}

TEST(GoodHighPackAdmission, TiesTheFolderToAStagedManifest) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";
  pack.write(folder);
  const std::string staged = pack.manifestBytes();
  writeFile(folder / "lumora-good-high.json", staged + "\n");
  EXPECT_EQ(Error::manifestSnapshotMismatch(), admissionError(folder, staged));
  EXPECT_EQ("The staged manifest differs from the chosen pack.", std::string(admissionError(folder, staged)->what()));
  EXPECT_NO_THROW(admitFolder(folder, staged + "\n"));
}

TEST(GoodHighPackAdmission, StopsWhenCancelled) {
  TemporaryDirectory home;
  Pack pack;
  const fs::path folder = home / "pack";
  pack.write(folder);

  EXPECT_THROW(admitFolder(folder, std::nullopt, [] { return true; }), LumoraCore::CancellationError);
  // Cancelled before the manifest is even read.
  EXPECT_THROW(admitFolder(home / "absent", std::nullopt, [] { return true; }), LumoraCore::CancellationError);

  // Turning true during the walk wins over the unexpected file the walk has already seen.
  writeFile(folder / "aaa-unexpected", "x");
  int calls = 0;
  EXPECT_THROW(admitFolder(folder, std::nullopt, [&] { return ++calls > 3; }), LumoraCore::CancellationError);
  EXPECT_EQ(4, calls);

  // Every consultation point: before reading, once per walked entry, after the walk, once per
  // listed file, before and after the headers.
  fs::remove(folder / "aaa-unexpected");
  calls = 0;
  admitFolder(folder, std::nullopt, [&] {
    ++calls;
    return false;
  });
  const int walkedEntries = 6 /* folders */ + 7 /* files */;
  EXPECT_EQ(1 + walkedEntries + 1 + 6 + 2, calls);
}

}  // namespace
