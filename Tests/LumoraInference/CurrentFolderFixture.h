#pragma once
// A current Fast model folder to publish, replace and tamper with: synthetic source files laid out
// like an installed pack (the weights archive at the pin's exact size, a trained head of the real
// geometry with sparse payloads, tokenizer, template, VAE and adapters), each test in a home of
// its own, and the prepared value a preparation makes from them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/FluxKlein4BCurrentGeneration.h"
#include "LumoraInference/FluxKlein4BCurrentPublisher.h"
#include "LumoraInference/FluxKlein4BGlintraCurrentManifest.h"
#include "LumoraInference/HeadFixtures.h"
#include "Support/TemporaryDirectory.h"

namespace CurrentFolderFixture {

namespace fs = std::filesystem;
using namespace LumoraInference;

// The sentence of whatever the call throws.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// HOME points at a fresh folder while the value lives.
class ScopedHome {
 public:
  ScopedHome() : dir_("lumora-current-home") {
    if (const char* value = std::getenv("HOME")) previous_ = value;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path models() const { return dir_.path() / "Models"; }
  fs::path current() const { return models() / "flux-klein4b-current"; }

 private:
  TestSupport::TemporaryDirectory dir_;
  std::optional<std::string> previous_;
};

// The served head's manifest at the production geometry, so every check runs unchanged.
inline GlintraImageHeadManifest trainedHead() {
  GlintraImageHeadManifest m = HeadFixtures::tinyManifest();
  m.geometry = LumoraMetal::LumoraGlintraImageHeadProfile::ctx3().geometry(3);
  m.trainableLayout = LumoraMetal::LumoraGlintraImageHeadLayout::trainable(m.geometry);
  m.frozenLayout = LumoraMetal::LumoraGlintraImageHeadLayout::frozen(m.geometry);
  m.trainable.byteCount = 4 * LumoraMetal::LumoraGlintraImageHeadLayout::elementCount(m.trainableLayout);
  m.frozen.byteCount = 4 * LumoraMetal::LumoraGlintraImageHeadLayout::elementCount(m.frozenLayout);
  return m;
}

// A file of `bytes` bytes; large ones are sparse, nothing here reads them.
inline void writeSized(const fs::path& path, std::int64_t bytes, char fill = 'x') {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (bytes <= 4096) {
    const std::string text(static_cast<std::size_t>(bytes), fill);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  } else if (::ftruncate(fd, bytes) != 0) {
    std::abort();
  }
  ::close(fd);
}

// Writes a file's own bytes again and moves its modification time a second back, so its stamp
// changes even within one tick of the file system's clock.
inline void touch(const fs::path& path) {
  const auto time = fs::last_write_time(path);
  TestSupport::writeFile(path, TestSupport::readFile(path));
  fs::last_write_time(path, time - std::chrono::seconds(1));
}

struct Sources {
  fs::path weights, vae, tokenizer, templateFile, headDirectory, features;
  std::map<std::string, fs::path> adapters;  // campaign -> file
  GlintraImageHeadManifest head;
};

// Writes a pack's files under `root`; `tag` makes a second pack's files differ.
inline Sources writeSources(const fs::path& root, const std::vector<std::string>& campaigns = {"v1"},
                            char tag = 'a') {
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  Sources s;
  s.weights = root / "weights.safetensors";
  s.vae = root / "vae.safetensors";
  s.tokenizer = root / "tokenizer.json";
  s.templateFile = root / "template.jinja";
  s.headDirectory = root / "head";
  s.features = root / "features";
  s.head = trainedHead();
  writeSized(s.weights, pin.clearArchiveBytes);
  writeSized(s.vae, 300, tag);
  writeSized(s.tokenizer, 120, tag);
  writeSized(s.templateFile, 40, tag);
  TestSupport::writeFile(s.headDirectory / "head.json", s.head.canonicalJSONData());
  writeSized(s.headDirectory / s.head.trainable.file, s.head.trainable.byteCount);
  writeSized(s.headDirectory / s.head.frozen.file, s.head.frozen.byteCount);
  for (const std::string& campaign : campaigns) {
    s.adapters[campaign] = root / "adapters" / (campaign + ".safetensors");
    writeSized(s.adapters[campaign], 64, tag);
  }
  fs::create_directories(s.features);
  fs::permissions(s.features, fs::perms::owner_all);
  return s;
}

inline FluxKlein4BGlintraAssets assetsFor(const Sources& s) {
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  FluxKlein4BGlintraAssets a;
  a.schema = std::string(FluxKlein4BGlintraAssets::schemaID);
  a.baseRevision = pin.baseRevision;
  a.clearRevision = pin.clearRevision;
  a.generationRecipe = std::string(FluxKlein4BGlintraAssets::generationRecipeID);
  a.rngRecipe = std::string(FluxKlein4BGlintraAssets::rngRecipeID);
  a.clearArchive = s.weights;
  a.vaeArchive = s.vae;
  a.headManifest = s.headDirectory / "head.json";
  a.targetGridTokenizer = s.tokenizer;
  a.targetGridTemplate = s.templateFile;
  a.featureArtifacts = s.features;
  return a;
}

// What a preparation proves and renders for `s`, without writing anything.
inline FluxKlein4BCurrentPublisher::Prepared prepare(const Sources& s, bool replacing) {
  using Files = FluxKlein4BCurrentFiles;
  const fs::path home = FluxKlein4BCurrentPublisher::currentRoot().parent_path().parent_path();
  FluxKlein4BCurrentPublisher::Prepared p;
  p.home = home;
  if (replacing) {
    p.existing = FluxKlein4BCurrentPromotion::snapshot(FluxKlein4BCurrentPublisher::currentRoot());
  } else {
    FluxKlein4BCurrentPublisher::requireNoCurrent(home);
  }
  std::map<std::string, fs::path> sources{{"weights", s.weights},
                                          {"vae", s.vae},
                                          {"tokenizer", s.tokenizer},
                                          {"template", s.templateFile},
                                          {"head/head.json", s.headDirectory / "head.json"},
                                          {"head/trainable.f32", s.headDirectory / s.head.trainable.file},
                                          {"head/frozen.f32", s.headDirectory / s.head.frozen.file}};
  for (const auto& [campaign, file] : s.adapters) sources["adapters/" + campaign] = file;
  FluxKlein4BCurrentComponents components;
  for (const auto& [name, source] : sources) {
    const fs::path target = Files::resolvedURL(source);
    const Files::Stamp stamp = Files::nonemptyRegularStamp(target);
    components[name] = {target.string(), static_cast<std::uint64_t>(stamp.size)};
    p.stamps[name] = stamp;
    p.references[name] = source;
  }
  const FluxKlein4BGlintraAssets assets = assetsFor(s);
  p.publication.root = FluxKlein4BCurrentPublisher::currentRoot();
  p.publication.manifestURL = p.publication.root / "MANIFEST.json";
  p.publication.generationURL = p.publication.root / "generation.json";
  p.publication.generationData = FluxKlein4BCurrentGeneration::cardData(assets);
  p.publication.manifestData = FluxKlein4BGlintraCurrentManifest::make(assets, s.head, components).jsonData();
  p.publication.components = std::move(components);
  FluxKlein4BCurrentPublisher::requireAdmittedSources(p);
  return p;
}

// Every entry under `root` (links not followed) with type, mode, size and modification time.
inline HeadFixtures::Snapshot tree(const fs::path& root) { return HeadFixtures::snapshot(root); }

}  // namespace CurrentFolderFixture
