#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "LumoraInference/CurrentFolderFixture.h"
#include "LumoraInference/FluxKlein4BCurrentPromotion.h"
#include "Platform/Json/Json.h"
#include "Support/ErrorPrinting.h"

namespace LumoraInference {
namespace {

using namespace CurrentFolderFixture;
using Files = FluxKlein4BCurrentFiles;
using Publisher = FluxKlein4BCurrentPublisher;
using Promotion = FluxKlein4BCurrentPromotion;

std::string posix(const std::string& operation, const std::string& path, int code) {
  return operation + " " + path + ": " + std::strerror(code) + " (" + std::to_string(code) + ")";
}

int openDir(const fs::path& path) { return Files::openDirectory(path); }

std::string text(const fs::path& path) { return TestSupport::readFile(path); }

// ---------------------------------------------------------------------------------------------
// File identity and bounded reads

TEST(CurrentFiles, BoundedReadLimitsAndRefusals) {
  TestSupport::TemporaryDirectory temp;
  const fs::path exact = temp / "exact", over = temp / "over", empty = temp / "empty", link = temp / "link";
  writeSized(exact, Files::maximumMetadataBytes);
  writeSized(over, Files::maximumMetadataBytes + 1);
  writeSized(empty, 0);
  fs::create_symlink(exact, link);
  EXPECT_EQ(Files::readMetadata(exact).size(), static_cast<std::size_t>(Files::maximumMetadataBytes));

  const std::string big = "Metadata must be a nonempty regular file at most16MiB: ";
  EXPECT_EQ(failure([&] { Files::readMetadata(over); }), big + over.string());
  EXPECT_EQ(failure([&] { Files::readMetadata(empty); }), big + empty.string());
  EXPECT_EQ(failure([&] { Files::readMetadata(temp.path()); }), big + temp.path().string());
  EXPECT_EQ(failure([&] { Files::readMetadata(link); }), posix("Open metadata", link.string(), ELOOP));

  // The Fast lane's table: same read, its own words.
  const auto& lane = Files::fastLaneMessages;
  const std::string laneBig = "Model metadata must be a nonempty regular file, at most 16 MiB: ";
  EXPECT_EQ(failure([&] { Files::readStampedMetadata(empty, lane); }), laneBig + empty.string());
  EXPECT_EQ(failure([&] { Files::readStampedMetadata(over, lane); }), laneBig + over.string());
  EXPECT_EQ(failure([&] { Files::readStampedMetadata(link, lane); }), posix("Open", link.string(), ELOOP));
  const auto read = Files::readStampedMetadata(exact, lane);
  EXPECT_EQ(read.stamp, Files::stamp(exact));
}

TEST(CurrentFiles, ReadStopsWhenCancelled) {
  TestSupport::TemporaryDirectory temp;
  writeSized(temp / "m", 10);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Files::readMetadata(temp / "m", stop.get_token()), LumoraCore::CancellationError);
  EXPECT_THROW(Files::readStampedMetadata(temp / "m", Files::fastLaneMessages, stop.get_token()),
               LumoraCore::CancellationError);
}

TEST(CurrentFiles, StampsDescribeLinksAndDetectChanges) {
  TestSupport::TemporaryDirectory temp;
  writeSized(temp / "file", 5);
  fs::create_symlink(temp / "file", temp / "link");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  EXPECT_TRUE(Files::stamp(temp / "link").isSymbolicLink());
  EXPECT_EQ(failure([&] { Files::nonemptyRegularStamp(temp / "link"); }),
            "Expected nonempty regular source: " + (temp / "link").string());
  EXPECT_EQ(failure([&] { Files::stamp(temp / "missing"); }), posix("Inspect", (temp / "missing").string(), ENOENT));

  Files::Stamp a = Files::stamp(temp / "file"), b = a;
  b.changedNanos += 1;
  EXPECT_NE(a, b);
  ::chmod((temp / "file").c_str(), 0640);
  EXPECT_NE(Files::stamp(temp / "file"), a);

  const int dir = openDir(temp.path());
  EXPECT_EQ(failure([&] { Files::requireAbsent(dir, "dangling"); }),
            "First current publication refuses an existing entry, including a dangling link: dangling");
  EXPECT_NO_THROW(Files::requireAbsent(dir, "absent"));
  ::close(dir);

  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "dirlink");
  EXPECT_EQ(failure([&] { Files::openDirectory(temp / "dirlink"); }),
            "Expected real directory, never a symlink: " + (temp / "dirlink").string());
  const int parent = openDir(temp.path());
  Files::Stamp wrong = Files::stamp(parent, "real");
  wrong.inode += 1;
  EXPECT_EQ(failure([&] { Files::openDirectory(parent, "real", wrong); }),
            "Directory entry changed before opening: real");
  const int child = Files::openDirectory(parent, "real", Files::stamp(parent, "real"));
  EXPECT_GE(child, 0);
  ::close(child);
  ::close(parent);
}

TEST(CurrentFiles, StagedWritesAndProofs) {
  TestSupport::TemporaryDirectory temp;
  const int dir = openDir(temp.path());
  Files::writeMetadata("{\"a\":1}", dir, "m.json");
  EXPECT_EQ(Files::stamp(temp / "m.json").permissionBits(), 0600u);
  EXPECT_EQ(failure([&] { Files::writeMetadata("x", dir, "m.json"); }), posix("Create metadata", "m.json", EEXIST));
  EXPECT_NO_THROW(Files::verifyMetadata("{\"a\":1}", dir, "m.json"));
  EXPECT_EQ(failure([&] { Files::verifyMetadata("{\"a\":12}", dir, "m.json"); }),
            "Staged metadata identity differs: m.json");
  EXPECT_EQ(failure([&] { Files::verifyMetadata("{\"a\":2}", dir, "m.json"); }),
            "Staged metadata bytes or entry changed: m.json");

  ::symlinkat("/models/weights.bin", dir, "weights");
  EXPECT_NO_THROW(Files::verifyLink("/models/weights.bin", dir, "weights"));
  EXPECT_EQ(failure([&] { Files::verifyLink("/models/weights", dir, "weights"); }),
            "Staged current link differs: weights");
  EXPECT_EQ(failure([&] { Files::verifyLink("/models/weights.bin", dir, "m.json"); }),
            "Expected staged symlink: m.json");
  ::close(dir);

  // A failing close adds its own text to the failure being reported.
  const FluxKlein4BWeightError first("Read failed");
  EXPECT_EQ(Files::closeAfterFailure(-1, first, "/x").reason(),
            std::string("Read failed; closing /x also failed: ") + std::strerror(EBADF));
}

// ---------------------------------------------------------------------------------------------
// Generation card and manifest

TEST(CurrentGeneration, CardStatesThePinnedContract) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack");
  const std::string data = FluxKlein4BCurrentGeneration::cardData(assetsFor(s));
  EXPECT_EQ(data, FluxKlein4BCurrentGeneration::cardData(assetsFor(s)));
  EXPECT_NE(data.back(), '\n');
  EXPECT_NE(data.find("\"~\\/Models\\/glintra-current\""), std::string::npos);
  const auto card = Platform::Json::parse(data);
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"adapters", "conditioning", "image", "model", "references", "schema",
                                             "seed"}));
  EXPECT_TRUE(card["adapters"].contains("default"));
  EXPECT_TRUE(card["adapters"]["default"].is_null());
  const auto pin = LumoraDomain::FluxCheckpoint::shipped();
  EXPECT_EQ(card["adapters"]["rank"].get<std::int64_t>(), pin.adapterRank);
  EXPECT_EQ(card["adapters"]["alpha"].get<std::int64_t>(), pin.adapterAlpha);
  EXPECT_EQ(card["model"]["variantRevision"].get<std::string>(), pin.clearRevision);

  FluxKlein4BGlintraAssets wrong = assetsFor(s);
  wrong.generationRecipe = "other";
  EXPECT_EQ(failure([&] { FluxKlein4BCurrentGeneration::cardData(wrong); }),
            "Native Glintra FLUX assets require exact Clear/head/grid/recipe references");
  wrong = assetsFor(s);
  fs::permissions(s.features, fs::perms(0755));
  EXPECT_EQ(failure([&] { FluxKlein4BCurrentGeneration::cardData(wrong); }),
            "Glintra features need the caller's actual private artifact directory");
}

FluxKlein4BGlintraCurrentManifest validManifest(const Sources& s) {
  const Publisher::Prepared p = prepare(s, false);
  return FluxKlein4BGlintraCurrentManifest::fromJson(Platform::Json::parse(p.publication.manifestData));
}

TEST(CurrentManifest, ValidationTable) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack", {});
  const FluxKlein4BGlintraCurrentManifest base = validManifest(s);
  EXPECT_NO_THROW(base.validate());
  EXPECT_EQ(base.glintraCurrent, (home.path() / "Models/glintra-current").string());

  const std::string refused =
      "Glintra current manifest requires the full exact trained head closure and product identities";
  struct Case {
    const char* name;
    std::function<void(FluxKlein4BGlintraCurrentManifest&)> change;
    bool passes;
  };
  const std::vector<Case> cases{
      {"retained adapter", [](auto& m) { m.components["adapters/v4"] = {"/a/v4", 9}; }, true},
      {"unpinned adapter", [](auto& m) { m.components["adapters/v9"] = {"/a/v9", 9}; }, false},
      {"adapter by file name", [](auto& m) { m.components["adapters/v1.safetensors"] = {"/a/v1", 9}; }, false},
      {"extra name", [](auto& m) { m.components["text_archive"] = {"/a/t", 9}; }, false},
      {"no frozen payload", [](auto& m) { m.components.erase("head/frozen.f32"); }, false},
      {"weights one byte off", [](auto& m) { m.components["weights"].bytes += 1; }, false},
      {"trainable size", [](auto& m) { m.components["head/trainable.f32"].bytes -= 4; }, false},
      {"relative target", [](auto& m) { m.components["vae"].target = "vae.safetensors"; }, false},
      {"zero bytes", [](auto& m) { m.components["tokenizer"].bytes = 0; }, false},
      {"trailing slash", [](auto& m) { m.glintraCurrent += "/"; }, false},
      {"other path text", [](auto& m) { m.glintraCurrent.insert(m.glintraCurrent.rfind('/'), "/."); }, false},
      {"older schema", [](auto& m) { m.schema = "lumora.flux-klein4b.current.v2"; }, false},
      {"feature protocol", [](auto& m) { m.featureProtocol = "glintra.feature.v2"; }, false},
      {"clear revision case", [](auto& m) { m.clearRevision[0] = static_cast<char>(std::toupper(m.clearRevision[0])); }, false},
  };
  for (const Case& c : cases) {
    FluxKlein4BGlintraCurrentManifest m = base;
    c.change(m);
    EXPECT_EQ(failure([&] { m.validate(); }), c.passes ? "<no error>" : refused) << c.name;
  }
}

TEST(CurrentManifest, DecodingAndRoundTrip) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack");
  const FluxKlein4BGlintraCurrentManifest m = validManifest(s);
  Platform::Json::Value json = Platform::Json::parse(m.jsonData());
  json["extra"] = 1;
  EXPECT_EQ(FluxKlein4BGlintraCurrentManifest::fromJson(json), m);
  json.erase("headPayloadClosure");
  EXPECT_THROW(FluxKlein4BGlintraCurrentManifest::fromJson(json), Platform::Json::DecodingError);

  const std::string data = m.jsonData();
  EXPECT_LT(data.find("\"baseRevision\""), data.find("\"clearRevision\""));
  EXPECT_LT(data.find("\"headPayloadClosure\""), data.find("\"schema\""));
  EXPECT_NE(data.find("\\/"), std::string::npos);
  EXPECT_EQ(data.find("\"/"), std::string::npos);

  EXPECT_EQ(m.headPayloadClosure.identity(), "glintra-image-head@step1200");
}

// ---------------------------------------------------------------------------------------------
// Publication, replacement and retirement

fs::path onlyStage(const fs::path& models) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(models)) {
    if (entry.path().filename().string().rfind(".flux-klein4b-current.partial-", 0) == 0) found = entry.path();
  }
  return found;
}

TEST(CurrentPublisher, FirstPublicationMakesTheFolder) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack", {"v1", "v3"});
  const Publisher::Prepared prepared = prepare(s, false);
  EXPECT_EQ(Publisher::publish(prepared), prepared.publication);

  EXPECT_EQ(Files::stamp(home.models()).permissionBits(), 0700u);
  EXPECT_EQ(Files::stamp(home.current()).permissionBits(), 0700u);
  EXPECT_EQ(Files::stamp(home.current() / "head").permissionBits(), 0700u);
  EXPECT_EQ(Files::stamp(home.current() / "MANIFEST.json").permissionBits(), 0600u);
  EXPECT_EQ(text(home.current() / "MANIFEST.json"), prepared.publication.manifestData);
  EXPECT_EQ(text(home.current() / "generation.json"), prepared.publication.generationData);
  EXPECT_EQ(fs::read_symlink(home.current() / "adapters/v3"), fs::canonical(s.adapters.at("v3")));
  EXPECT_EQ(fs::read_symlink(home.current() / "weights"), fs::canonical(s.weights));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.models())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"flux-klein4b-current"});

  // A second first publication is refused before anything is made.
  EXPECT_EQ(failure([&] { prepare(s, false); }),
            "First current publication refuses an existing entry, including a dangling link: flux-klein4b-current");
  EXPECT_EQ(failure([&] { Publisher::publish(prepared); }),
            "First current publication refuses an existing entry, including a dangling link: flux-klein4b-current");
  EXPECT_TRUE(onlyStage(home.models()).empty());
}

TEST(CurrentPublisher, RefusalsBeforeAnyStage) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack");
  Publisher::Prepared prepared = prepare(s, false);

  Publisher::Prepared elsewhere = prepared;
  elsewhere.home = home.path() / "other";
  EXPECT_EQ(failure([&] { Publisher::publish(elsewhere); }),
            "Current publisher requires this user's exact canonical home Models root");
  EXPECT_FALSE(fs::exists(home.models()));

  // A source replaced after preparation, or emptied.
  writeSized(s.vae, 301, 'z');
  EXPECT_EQ(failure([&] { Publisher::publish(prepared); }),
            "Admitted current source changed: " + fs::canonical(s.vae).string());
  prepared = prepare(s, false);
  writeSized(s.tokenizer, 0);
  EXPECT_EQ(failure([&] { Publisher::publish(prepared); }),
            "Expected nonempty regular source: " + fs::canonical(s.tokenizer).string());
  writeSized(s.tokenizer, 120);

  // A dangling link in the destination's place.
  fs::create_directory(home.models());
  fs::permissions(home.models(), fs::perms(0700));
  prepared = prepare(s, false);
  fs::create_symlink(home.path() / "gone", home.current());
  EXPECT_EQ(failure([&] { Publisher::publish(prepared); }),
            "First current publication refuses an existing entry, including a dangling link: flux-klein4b-current");
  EXPECT_TRUE(onlyStage(home.models()).empty());
  fs::remove(home.current());

  // "Models" as a symbolic link to a real directory.
  fs::rename(home.models(), home.path() / "RealModels");
  fs::create_directory_symlink(home.path() / "RealModels", home.models());
  EXPECT_EQ(failure([&] { Publisher::publish(prepared); }),
            "Canonical Models parent must be a real directory, never a symlink");
  EXPECT_EQ(failure([&] { Publisher::requireNoCurrent(home.path()); }),
            "Canonical Models parent must be a real directory, never a symlink");
}

TEST(CurrentPublisher, FailureAfterTheStageKeepsItAndNamesIt) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack");
  Publisher::Prepared prepared = prepare(s, false);
  prepared.publication.components["extras/x"] = prepared.publication.components.at("vae");
  prepared.stamps["extras/x"] = prepared.stamps.at("vae");
  prepared.references["extras/x"] = prepared.references.at("vae");
  try {
    Publisher::publish(prepared);
    FAIL() << "expected a failure";
  } catch (const Publisher::Failure& failure) {
    const fs::path stage = onlyStage(home.models());
    ASSERT_FALSE(stage.empty());
    EXPECT_EQ(failure.stage(), stage);
    EXPECT_EQ(failure.destination(), home.current());
    EXPECT_EQ(failure.underlyingText(), posix("Create current links directory", "extras", EINVAL));
    EXPECT_EQ(std::string(failure.what()), failure.underlyingText() + "; failed current publication retained: stage=" +
                                               stage.string() + ", destination=" + home.current().string());
    EXPECT_TRUE(fs::is_directory(stage / "adapters"));
  }
  EXPECT_FALSE(fs::exists(home.current()));
}

TEST(CurrentPublisher, ReplacementSwapsAndRetiresTheOldFolder) {
  ScopedHome home;
  const Sources first = writeSources(home.path() / "pack-a", {"v1"});
  Publisher::publish(prepare(first, false));
  const Sources second = writeSources(home.path() / "pack-b", {"v2"}, 'b');
  const Publisher::Prepared replacing = prepare(second, true);
  ASSERT_TRUE(replacing.existing.has_value());
  EXPECT_EQ(replacing.existing->components.size(), 8u);
  EXPECT_EQ(Publisher::publish(replacing), replacing.publication);

  EXPECT_EQ(fs::read_symlink(home.current() / "vae"), fs::canonical(second.vae));
  EXPECT_TRUE(fs::is_symlink(home.current() / "adapters/v2"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.current() / "adapters/v1")));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.models())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"flux-klein4b-current"});
  // The old pack's files were never touched: only links went.
  EXPECT_TRUE(fs::exists(first.vae));
  EXPECT_TRUE(fs::exists(first.adapters.at("v1")));

  // The new folder can be replaced in turn.
  EXPECT_NO_THROW(Publisher::publish(prepare(first, true)));
  EXPECT_EQ(fs::read_symlink(home.current() / "vae"), fs::canonical(first.vae));
}

TEST(CurrentPublisher, ReplacementLockHeldElsewhereFailsAtOnce) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack");
  Publisher::publish(prepare(s, false));
  const Publisher::Prepared replacing = prepare(s, true);
  // An advisory lock belongs to an open file description: a second open is another holder.
  const int holder = ::open(home.models().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto before = tree(home.models());
  EXPECT_EQ(failure([&] { Publisher::publish(replacing); }),
            posix("Lock replacement Models parent", "Models", EWOULDBLOCK));
  EXPECT_EQ(tree(home.models()), before);
  ::close(holder);
  EXPECT_NO_THROW(Publisher::publish(replacing));
}

// Tampering with a published folder, in a home of its own: every case is refused with its own
// sentence, and nothing in the Models folder is removed or changed by the refusal.
struct Tamper {
  const char* name;
  std::function<void(const ScopedHome&)> act;
  std::string expected;  // "{models}" and "{current}" stand for the paths
};

std::string expand(std::string text, const ScopedHome& home) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{current}", home.current().string()},
                            std::pair<std::string, std::string>{"{models}", home.models().string()}}) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

const std::string refusesEntry = "Current replacement refuses non-owned, nonprivate, flagged or aliased entry: ";

void relink(const fs::path& link, const fs::path& target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

TEST(CurrentPromotion, SnapshotRefusesTamperedFolders) {
  const std::vector<Tamper> cases{
      {"stray file", [](const ScopedHome& h) { writeSized(h.current() / ".DS_Store", 1); },
       "Existing current has unknown or missing entries"},
      {"missing link", [](const ScopedHome& h) { fs::remove(h.current() / "template"); },
       "Existing current has unknown or missing entries"},
      {"extra in head", [](const ScopedHome& h) { fs::create_symlink("/x", h.current() / "head/extra"); },
       "Existing current nested directory has unknown entries"},
      {"wrong card mode", [](const ScopedHome& h) { fs::permissions(h.current() / "MANIFEST.json", fs::perms(0644)); },
       refusesEntry + "MANIFEST.json"},
      {"hard link", [](const ScopedHome& h) { fs::create_hard_link(h.current() / "MANIFEST.json", h.path() / "alias"); },
       refusesEntry + "MANIFEST.json"},
      {"manifest as symlink",
       [](const ScopedHome& h) {
         fs::copy_file(h.current() / "MANIFEST.json", h.path() / "MANIFEST.json");
         relink(h.current() / "MANIFEST.json", h.path() / "MANIFEST.json");
       },
       refusesEntry + "MANIFEST.json"},
      {"folder 0755", [](const ScopedHome& h) { fs::permissions(h.current(), fs::perms(0755)); },
       refusesEntry + "descriptor"},
      {"Models group-writable", [](const ScopedHome& h) { fs::permissions(h.models(), fs::perms(0770)); },
       refusesEntry + "descriptor"},
      {"links directory 0755", [](const ScopedHome& h) { fs::permissions(h.current() / "head", fs::perms(0755)); },
       refusesEntry + "head"},
      {"swapped link", [](const ScopedHome& h) { relink(h.current() / "weights", h.path() / "pack/vae.safetensors"); },
       "Staged current link differs: weights"},
      {"missing manifest", [](const ScopedHome& h) { fs::remove(h.current() / "MANIFEST.json"); },
       posix("Inspect owned current entry", "MANIFEST.json", ENOENT)},
      {"card of v1 beside v3",
       [](const ScopedHome& h) {
         std::string card = text(h.current() / "generation.json");
         card.replace(card.find("generation.v2"), 13, "generation.v1");
         fs::remove(h.current() / "generation.json");
         TestSupport::writeFile(h.current() / "generation.json", card);
         fs::permissions(h.current() / "generation.json", fs::perms(0600));
       },
       "Existing current metadata has ambiguous or invalid reference closure"},
      {"unknown schema",
       [](const ScopedHome& h) {
         std::string m = text(h.current() / "MANIFEST.json");
         m.replace(m.find("current.v3"), 10, "current.v4");
         fs::remove(h.current() / "MANIFEST.json");
         TestSupport::writeFile(h.current() / "MANIFEST.json", m);
         fs::permissions(h.current() / "MANIFEST.json", fs::perms(0600));
       },
       "Replacement refuses an unknown current metadata schema"},
      {"current as symlink",
       [](const ScopedHome& h) {
         fs::rename(h.current(), h.models() / "elsewhere");
         fs::create_directory_symlink(h.models() / "elsewhere", h.current());
       },
       "Directory entry changed before opening: flux-klein4b-current"},
  };
  for (const Tamper& c : cases) {
    ScopedHome home;
    const Sources s = writeSources(home.path() / "pack");
    Publisher::publish(prepare(s, false));
    c.act(home);
    const auto before = tree(home.models());
    EXPECT_EQ(failure([&] { Promotion::snapshot(home.current()); }), expand(c.expected, home)) << c.name;
    EXPECT_EQ(failure([&] { prepare(s, true); }), expand(c.expected, home)) << c.name;
    EXPECT_EQ(tree(home.models()), before) << c.name;
  }
}

// Changes after the snapshot: the publisher's re-proof refuses them before any stage is made.
TEST(CurrentPromotion, ReplacementRefusesChangesSinceTheSnapshot) {
  const std::vector<Tamper> cases{
      {"touched card",
       [](const ScopedHome& h) { touch(h.current() / "generation.json"); },
       "Expected existing current metadata or links changed: flux-klein4b-current"},
      {"card replaced by rename",
       [](const ScopedHome& h) {
         const auto time = fs::last_write_time(h.current());
         TestSupport::writeFile(h.current() / "g.tmp", text(h.current() / "generation.json"));
         fs::rename(h.current() / "g.tmp", h.current() / "generation.json");
         fs::last_write_time(h.current(), time - std::chrono::seconds(1));
       },
       "Expected existing current entry changed before replacement: flux-klein4b-current"},
      {"swapped nested link",
       [](const ScopedHome& h) { relink(h.current() / "head/head.json", fs::canonical(h.path() / "pack/head/head.json")); },
       "Expected existing current metadata or links changed: flux-klein4b-current"},
      {"extra entry",
       [](const ScopedHome& h) {
         const auto time = fs::last_write_time(h.current());
         writeSized(h.current() / "notes.txt", 3);
         fs::last_write_time(h.current(), time - std::chrono::seconds(1));
       },
       "Expected existing current entry changed before replacement: flux-klein4b-current"},
      {"extra in adapters", [](const ScopedHome& h) { fs::create_symlink("/x", h.current() / "adapters/v2"); },
       "Existing current nested directory has unknown entries"},
      {"hard link", [](const ScopedHome& h) { fs::create_hard_link(h.current() / "generation.json", h.path() / "g"); },
       refusesEntry + "generation.json"},
      {"wrong mode", [](const ScopedHome& h) { fs::permissions(h.current() / "generation.json", fs::perms(0640)); },
       refusesEntry + "generation.json"},
  };
  for (const Tamper& c : cases) {
    ScopedHome home;
    const Sources s = writeSources(home.path() / "pack");
    Publisher::publish(prepare(s, false));
    const Publisher::Prepared replacing = prepare(s, true);
    c.act(home);
    const auto before = tree(home.models());
    EXPECT_EQ(failure([&] { Publisher::publish(replacing); }), expand(c.expected, home)) << c.name;
    EXPECT_EQ(tree(home.models()), before) << c.name;
  }
}

// Sets or clears one inode flag; false when this file system or user cannot.
bool setFlag(const fs::path& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | flag) : (flags & ~flag);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  return done;
}

TEST(CurrentPromotion, ProtectionFlagsAreRefused) {
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    ScopedHome home;
    const Sources s = writeSources(home.path() / "pack");
    Publisher::publish(prepare(s, false));
    const fs::path card = home.current() / "generation.json";
    if (!setFlag(card, flag, true)) GTEST_SKIP() << "this file system or user cannot set inode flags";
    const std::string refused = failure([&] { Promotion::snapshot(home.current()); });
    setFlag(card, flag, false);
    EXPECT_EQ(refused, refusesEntry + "generation.json") << flag;
  }
}

TEST(CurrentPromotion, OwnershipOfTheModelsFolder) {
  ScopedHome home;
  fs::create_directory(home.models());
  const int fd = openDir(home.models());
  fs::permissions(home.models(), fs::perms(0755));
  EXPECT_NO_THROW(Promotion::requireOwned(fd, std::nullopt, S_IFDIR, Promotion::Privacy::notWritableByGroupOrOthers()));
  fs::permissions(home.models(), fs::perms(0757));
  EXPECT_EQ(failure([&] {
              Promotion::requireOwned(fd, std::nullopt, S_IFDIR, Promotion::Privacy::notWritableByGroupOrOthers());
            }),
            refusesEntry + "descriptor");
  fs::permissions(home.models(), fs::perms(01700));
  EXPECT_EQ(failure([&] { Promotion::requireOwned(fd, std::nullopt, S_IFDIR, Promotion::Privacy::exactly(0700)); }),
            refusesEntry + "descriptor");
  ::close(fd);
}

TEST(CurrentRetirement, StopsAtTheFirstChangedEntryAndKeepsTheRest) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack", {"v1"});
  Publisher::publish(prepare(s, false));
  const Promotion::Snapshot snapshot = Promotion::snapshot(home.current());
  const int models = openDir(home.models());
  EXPECT_NO_THROW(Promotion::requireUnchanged(snapshot, models, "flux-klein4b-current", false));

  // The "vae" link is replaced after the re-proof but before its turn.
  const Files::Stamp rootStamp = Files::stamp(models, "flux-klein4b-current");
  const int root = Files::openDirectory(models, "flux-klein4b-current", rootStamp);
  relink(home.current() / "vae", fs::canonical(s.vae));
  EXPECT_EQ(failure([&] { Promotion::unlinkRetired(snapshot, root, "flux-klein4b-current", rootStamp, models); }),
            "Retired entry changed before unlink: vae");
  ::close(root);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(home.current())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"MANIFEST.json", "generation.json", "vae", "weights"}));
  ::close(models);
}

TEST(CurrentRetirement, AFileAddedToALinksDirectoryStopsItsRemoval) {
  ScopedHome home;
  const Sources s = writeSources(home.path() / "pack", {});
  Publisher::publish(prepare(s, false));
  const Promotion::Snapshot snapshot = Promotion::snapshot(home.current());
  const int models = openDir(home.models());
  const Files::Stamp rootStamp = Files::stamp(models, "flux-klein4b-current");
  const int root = Files::openDirectory(models, "flux-klein4b-current", rootStamp);
  writeSized(home.current() / "head/late.txt", 2);
  EXPECT_EQ(failure([&] { Promotion::unlinkRetired(snapshot, root, "flux-klein4b-current", rootStamp, models); }),
            posix("Unlink retired reference", "head", ENOTEMPTY));
  ::close(root);
  // The links that were in it are gone; the stranger's file stays.
  std::set<std::string> inHead;
  for (const auto& entry : fs::directory_iterator(home.current() / "head")) {
    inHead.insert(entry.path().filename().string());
  }
  EXPECT_EQ(inHead, std::set<std::string>{"late.txt"});
  EXPECT_TRUE(fs::exists(home.current() / "MANIFEST.json"));
  ::close(models);
}

}  // namespace
}  // namespace LumoraInference
