#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "LumoraApp/MacFluxCurrentFiles.h"
#include "LumoraApp/MacFluxCurrentReference.h"
#include "LumoraApp/MacFluxError.h"
#include "LumoraApp/MacFluxGenerationCard.h"
#include "LumoraInference/CurrentFolderFixture.h"
#include "Platform/Json/Json.h"
#include "Support/ErrorPrinting.h"

namespace Lumora {
namespace {

using namespace CurrentFolderFixture;
using Files = MacFluxCurrentFiles;
using Publisher = LumoraInference::FluxKlein4BCurrentPublisher;

std::string posix(const std::string& operation, const std::string& path, int code) {
  return operation + " " + path + ": " + std::strerror(code) + " (" + std::to_string(code) + ")";
}

// A home holding one published fixture folder.
struct Published {
  ScopedHome home;
  Sources sources = writeSources(home.path() / "pack", {"v1", "v2", "v3", "v4"});
  Published() { Publisher::publish(prepare(sources, false)); }
};

TEST(MacFluxCurrentFiles, LaneSentences) {
  TestSupport::TemporaryDirectory temp;
  writeSized(temp / "file", 7);
  writeSized(temp / "empty", 0);
  fs::create_symlink(temp / "file", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  const std::string big = "Model metadata must be a nonempty regular file, at most 16 MiB: ";
  for (const char* name : {"empty", "pipe"}) {
    EXPECT_EQ(failure([&] { Files::readMetadata(temp / name); }), big + (temp / name).string()) << name;
  }
  EXPECT_EQ(failure([&] { Files::readMetadata(temp.path()); }), big + temp.path().string());
  EXPECT_EQ(failure([&] { Files::readMetadata(temp / "link"); }), posix("Open", (temp / "link").string(), ELOOP));
  try {
    Files::readMetadata(temp / "link");
  } catch (const MacFluxError& error) {
    EXPECT_EQ(error.kind(), MacFluxError::Kind::invalid);
  }
  const Files::Metadata read = Files::readMetadata(temp / "file");
  EXPECT_EQ(read.bytes, "xxxxxxx");
  EXPECT_EQ(read.stamp, *Files::stamp(temp / "file", false));

  EXPECT_TRUE(Files::stamp(temp / "link", false)->isSymbolicLink());
  EXPECT_EQ(failure([&] { Files::regularStamp(temp / "link"); }),
            "Expected regular model file: " + (temp / "link").string());
  EXPECT_FALSE(Files::stamp(temp / "missing", true).has_value());
  EXPECT_EQ(failure([&] { Files::stamp(temp / "missing", false); }),
            posix("Inspect", (temp / "missing").string(), ENOENT));
  EXPECT_EQ(failure([&] { Files::stamp(temp / "file" / "below", true); }),
            posix("Inspect", (temp / "file" / "below").string(), ENOTDIR));
  fs::create_symlink(temp / "link", temp / "chain");
  EXPECT_EQ(Files::resolvedURL(temp / "chain"), fs::canonical(temp / "file"));
  fs::create_symlink(temp / "gone", temp / "dangling");
  EXPECT_EQ(failure([&] { Files::resolvedURL(temp / "dangling"); }),
            posix("Resolve", (temp / "dangling").string(), ENOENT));
}

TEST(MacFluxGenerationCard, ValidationTable) {
  Published published;
  const auto card = MacFluxGenerationCard::fromJson(
      Platform::Json::parse(TestSupport::readFile(published.home.current() / "generation.json")));
  const auto head = trainedHead();
  EXPECT_NO_THROW(card.validate(head));

  const std::string historical = "Historical FLUX v1 settings remain blocked; an actual Glintra v2 head is required.";
  const std::string unsupported = "The current FLUX decoding contract is unsupported; no settings were substituted";
  struct Case {
    const char* name;
    std::function<void(MacFluxGenerationCard&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"older schema", [](auto& c) { c.schema = "lumora.flux-klein4b.generation.v1"; }, historical},
      {"text block", [](auto& c) { c.text = MacFluxGenerationCard::Text{}; }, historical},
      {"no conditioning", [](auto& c) { c.conditioning.reset(); }, historical},
      {"guidance last bit", [](auto& c) { c.image.guidanceScale = std::nextafter(c.image.guidanceScale, 2.0f); },
       unsupported},
      {"short target shape", [](auto& c) { c.conditioning->targetShape = {512, 3}; }, unsupported},
      {"long target shape", [](auto& c) { c.conditioning->targetShape = {512, 3, 2560, 1}; }, unsupported},
      {"blocks reordered", [](auto& c) { std::swap(c.conditioning->completedBlocks[0], c.conditioning->completedBlocks[1]); },
       unsupported},
      {"default adapter", [](auto& c) { c.adapters.defaultAdapter = "v1"; }, unsupported},
      {"rank 16", [](auto& c) { c.adapters.rank = 16; }, unsupported},
      {"expanded current", [](auto& c) { c.conditioning->current = "/home/u/Models/glintra-current"; }, unsupported},
      {"variant revision", [](auto& c) { c.model.variantRevision = c.model.revision; }, unsupported},
      {"hidden resize", [](auto& c) { c.image.sizePolicy.hiddenResize = true; }, unsupported},
  };
  for (const Case& c : cases) {
    MacFluxGenerationCard changed = card;
    c.change(changed);
    EXPECT_EQ(failure([&] { changed.validate(head); }), c.expected) << c.name;
  }

  // Decoding: an integer guidance, a null default and unknown keys are accepted; a missing key is not.
  Platform::Json::Value json = Platform::Json::parse(TestSupport::readFile(published.home.current() / "generation.json"));
  json["image"]["guidanceScale"] = static_cast<std::int64_t>(card.image.guidanceScale);
  json["adapters"]["default"] = nullptr;
  json["references"]["note"] = "x";
  EXPECT_NO_THROW(MacFluxGenerationCard::fromJson(json).validate(head));
  json["references"].erase("separate9BKV");
  EXPECT_THROW(MacFluxGenerationCard::fromJson(json), Platform::Json::DecodingError);
}

// The shipped pin, the card the publisher writes from it and the lane's reader agree: a folder
// published with every retained adapter is admitted, and each adapter is found by its campaign.
TEST(MacFluxCurrentReference, AdmitsThePublishedFolder) {
  Published published;
  const auto pin = LumoraDomain::FluxCheckpoint::shipped();
  EXPECT_EQ(pin.adapterRank, MacFluxGenerationCard::adapterRank);
  EXPECT_EQ(pin.adapterAlpha, MacFluxGenerationCard::adapterAlpha);

  const MacFluxCurrentReference ref = MacFluxCurrentReference::admitCurrent();
  EXPECT_EQ(ref.root, published.home.current());
  EXPECT_EQ(ref.resolved.size(), 11u);
  EXPECT_EQ(ref.stamps.size(), 2u + 2u * 11u);
  for (const auto& adapter : pin.adapters) {
    EXPECT_EQ(ref.component(MacFluxCurrentReference::adapterComponent(adapter.campaign)),
              fs::canonical(published.sources.adapters.at(adapter.campaign)));
  }
  EXPECT_EQ(failure([&] { ref.component("adapters/v1.safetensors"); }),
            "Missing Fast component: adapters/v1.safetensors");
  EXPECT_EQ(MacFluxCurrentReference::admitCurrent(), ref);

  const auto assets = ref.requireUnchangedAssets(published.sources.features);
  EXPECT_EQ(assets.clearArchive, fs::canonical(published.sources.weights));
  EXPECT_EQ(assets.headManifest, fs::canonical(published.sources.headDirectory / "head.json"));

  // Another file of the same size in the weights' place is a different reference.
  fs::remove(published.sources.weights);
  writeSized(published.sources.weights, pin.clearArchiveBytes);
  EXPECT_EQ(failure([&] { ref.requireUnchangedAssets(published.sources.features); }),
            "The Fast model reference changed during this request");
}

TEST(MacFluxCurrentReference, AdmitsAReplacementAndSeesTheOldReferenceGone) {
  Published published;
  const MacFluxCurrentReference before = MacFluxCurrentReference::admitCurrent();
  const Sources second = writeSources(published.home.path() / "pack-b", {"v2"}, 'b');
  Publisher::publish(prepare(second, true));
  const MacFluxCurrentReference after = MacFluxCurrentReference::admitCurrent();
  EXPECT_EQ(after.component("adapters/v2"), fs::canonical(second.adapters.at("v2")));
  EXPECT_EQ(failure([&] { after.component("adapters/v1"); }), "Missing Fast component: adapters/v1");
  EXPECT_EQ(failure([&] { before.requireUnchangedAssets(published.sources.features); }),
            "The Fast model reference changed during this request");
}

TEST(MacFluxCurrentReference, RequestSeesAReplacedPublication) {
  Published published;
  const MacFluxCurrentReference ref = MacFluxCurrentReference::admitCurrent();
  // Same bytes written again: every name and target still checks, but the pins moved.
  const fs::path card = published.home.current() / "generation.json";
  touch(card);
  EXPECT_EQ(failure([&] { ref.requireUnchangedAssets(published.sources.features); }),
            "The Fast model reference changed during this request");
}

struct AdmissionCase {
  const char* name;
  std::function<void(Published&)> act;
  std::string expected;  // "{current}" stands for the folder's path
};

TEST(MacFluxCurrentReference, RefusalTable) {
  const std::vector<AdmissionCase> cases{
      {"no folder", [](Published& p) { fs::rename(p.home.current(), p.home.models() / "aside"); },
       "FLUX model reference is missing: {current}"},
      {"folder as link",
       [](Published& p) {
         fs::rename(p.home.current(), p.home.models() / "aside");
         fs::create_directory_symlink(p.home.models() / "aside", p.home.current());
       },
       "The Fast model reference must be a directory."},
      {"manifest as link",
       [](Published& p) {
         fs::rename(p.home.current() / "MANIFEST.json", p.home.path() / "M.json");
         fs::create_symlink(p.home.path() / "M.json", p.home.current() / "MANIFEST.json");
       },
       posix("Open", "{current}/MANIFEST.json", ELOOP)},
      {"historical schema",
       [](Published& p) { TestSupport::writeFile(p.home.current() / "MANIFEST.json", "{\"schema\":\"lumora.flux-klein4b.current.v2\"}"); },
       "FLUX current schema lumora.flux-klein4b.current.v2 is historical; require lumora.flux-klein4b.current.v3 with "
       "shared glintraCurrent and the exact three-file trained-head closure at {current}"},
      {"copied component",
       [](Published& p) {
         fs::remove(p.home.current() / "vae");
         fs::copy_file(p.sources.vae, p.home.current() / "vae");
       },
       "A Fast component needs a producer link: vae"},
      {"link to a copy",
       [](Published& p) {
         fs::copy_file(p.sources.vae, p.home.path() / "vae-copy");
         fs::remove(p.home.current() / "vae");
         fs::create_symlink(p.home.path() / "vae-copy", p.home.current() / "vae");
       },
       "A Fast link differs from its declared target: vae"},
      {"target one byte short", [](Published& p) { writeSized(p.sources.vae, 299); },
       "A Fast component byte count differs: vae"},
      {"dangling link", [](Published& p) { fs::remove(p.sources.templateFile); },
       posix("Resolve", "{current}/template", ENOENT)},
      {"card with rank 16",
       [](Published& p) {
         std::string card = TestSupport::readFile(p.home.current() / "generation.json");
         card.replace(card.find("\"rank\": 32"), 10, "\"rank\": 16");
         TestSupport::writeFile(p.home.current() / "generation.json", card);
       },
       "The current FLUX decoding contract is unsupported; no settings were substituted"},
  };
  for (const AdmissionCase& c : cases) {
    Published published;
    c.act(published);
    std::string expected = c.expected;
    if (auto at = expected.find("{current}"); at != std::string::npos) {
      expected.replace(at, 9, published.home.current().string());
    }
    EXPECT_EQ(failure([] { MacFluxCurrentReference::admitCurrent(); }), expected) << c.name;
  }
  // A link to a second link to the declared file is accepted: both resolve to the same file.
  Published published;
  fs::create_symlink(fs::canonical(published.sources.vae), published.home.path() / "vae-alias");
  fs::remove(published.home.current() / "vae");
  fs::create_symlink(published.home.path() / "vae-alias", published.home.current() / "vae");
  EXPECT_NO_THROW(MacFluxCurrentReference::admitCurrent());
}

TEST(MacFluxCurrentReference, MissingFolderIsItsOwnCase) {
  ScopedHome home;
  try {
    MacFluxCurrentReference::admitCurrent();
    FAIL() << "expected missingCurrent";
  } catch (const MacFluxError& error) {
    EXPECT_EQ(error.kind(), MacFluxError::Kind::missingCurrent);
    EXPECT_EQ(error.root(), home.current());
  }
}

TEST(MacFluxFeatureWorkspace, PrivateAndFresh) {
  const fs::path first = makeFluxFeatureWorkspace();
  const fs::path second = makeFluxFeatureWorkspace();
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(first.parent_path()).permissions(), fs::perms::owner_all);
  fs::remove(first);
  fs::remove(second);
  fs::permissions(first.parent_path(), fs::perms(0755));
  EXPECT_EQ(failure([] { makeFluxFeatureWorkspace(); }),
            "FLUX feature workspace requires a private directory: " + first.parent_path().string());
  fs::remove(first.parent_path());
}

}  // namespace
}  // namespace Lumora
