#include "LumoraApp/MacFluxCurrentReference.h"

#include <sys/stat.h>

#include <cerrno>

#include "LumoraApp/MacFluxError.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDirectories.h"
#include "Platform/Json/Json.h"

namespace Lumora {

namespace fs = std::filesystem;
using Files = MacFluxCurrentFiles;
using LumoraInference::FluxKlein4BGlintraCurrentManifest;

namespace {

constexpr std::string_view linkPrefix = "link/";

void recheck(const MacFluxCurrentReference& ref) {
  if (*Files::stamp(ref.root, false) != ref.directoryStamp) {
    throw MacFluxError::invalid("The Fast model directory changed during admission");
  }
  for (const auto& [key, recorded] : ref.stamps) {
    fs::path at;
    if (key.rfind(linkPrefix, 0) == 0) {
      at = ref.root / key.substr(linkPrefix.size());
    } else if (auto it = ref.resolved.find(key); it != ref.resolved.end()) {
      at = it->second;
    } else {
      at = ref.root / key;
    }
    if (*Files::stamp(at, false) != recorded) {
      throw MacFluxError::invalid("A Fast model entry changed during admission: " + key);
    }
  }
}

}  // namespace

MacFluxCurrentReference MacFluxCurrentReference::admitCurrent(std::stop_token stop) {
  LumoraDomain::FluxCheckpoint::shipped();
  MacFluxCurrentReference ref;
  ref.root = Platform::UserDirectories::home() / "Models" / "flux-klein4b-current";
  const auto directory = Files::stamp(ref.root, true);
  if (!directory) throw MacFluxError::missingCurrent(ref.root);
  ref.directoryStamp = *directory;
  if (!directory->isDirectory()) throw MacFluxError::invalid("The Fast model reference must be a directory.");

  const Files::Metadata manifestFile = Files::readMetadata(ref.root / "MANIFEST.json", stop);
  const Files::Metadata cardFile = Files::readMetadata(ref.root / "generation.json", stop);
  const Platform::Json::Value manifestJSON = Platform::Json::parse(manifestFile.bytes);
  const std::string schema = Platform::Json::KeyedReader(manifestJSON, {}).required<std::string>("schema");
  if (schema != FluxKlein4BGlintraCurrentManifest::schemaID) {
    throw MacFluxError::invalid("FLUX current schema " + schema + " is historical; require " +
                                std::string(FluxKlein4BGlintraCurrentManifest::schemaID) +
                                " with shared glintraCurrent and the exact three-file trained-head closure at " +
                                ref.root.string());
  }
  ref.manifest = FluxKlein4BGlintraCurrentManifest::fromJson(manifestJSON);
  ref.card = MacFluxGenerationCard::fromJson(Platform::Json::parse(cardFile.bytes));
  ref.manifest.validate();
  ref.card.validate(ref.manifest.headPayloadClosure.trained);

  ref.stamps["MANIFEST.json"] = manifestFile.stamp;
  ref.stamps["generation.json"] = cardFile.stamp;
  for (const auto& [name, component] : ref.manifest.components) {
    const Files::Stamp link = *Files::stamp(ref.root / name, false);
    if (!link.isSymbolicLink()) throw MacFluxError::invalid("A Fast component needs a producer link: " + name);
    const fs::path declared = fs::path(component.target).lexically_normal();
    const fs::path real = Files::resolvedURL(ref.root / name);
    if (real != Files::resolvedURL(declared)) {
      throw MacFluxError::invalid("A Fast link differs from its declared target: " + name);
    }
    const Files::Stamp target = Files::regularStamp(real);
    if (target.size < 0 || static_cast<std::uint64_t>(target.size) != component.bytes) {
      throw MacFluxError::invalid("A Fast component byte count differs: " + name);
    }
    ref.resolved[name] = real;
    ref.stamps[name] = target;
    ref.stamps[std::string(linkPrefix) + name] = link;
  }
  ref.identity = {ref.manifest.baseRevision, ref.manifest.clearRevision};
  ref.identity.validate();
  recheck(ref);
  return ref;
}

const fs::path& MacFluxCurrentReference::component(const std::string& name) const {
  const auto it = resolved.find(name);
  if (it == resolved.end()) throw MacFluxError::invalid("Missing Fast component: " + name);
  return it->second;
}

LumoraInference::FluxKlein4BGlintraAssets MacFluxCurrentReference::requireUnchangedAssets(
    const fs::path& featureArtifacts) const {
  if (admitCurrent() != *this) throw MacFluxError::invalid("The Fast model reference changed during this request");
  LumoraInference::FluxKlein4BGlintraAssets assets;
  assets.schema = std::string(LumoraInference::FluxKlein4BGlintraAssets::schemaID);
  assets.baseRevision = manifest.baseRevision;
  assets.clearRevision = manifest.clearRevision;
  assets.generationRecipe = std::string(LumoraInference::FluxKlein4BGlintraAssets::generationRecipeID);
  assets.rngRecipe = std::string(LumoraInference::FluxKlein4BGlintraAssets::rngRecipeID);
  assets.clearArchive = component("weights");
  assets.vaeArchive = component("vae");
  assets.headManifest = component("head/head.json");
  assets.targetGridTokenizer = component("tokenizer");
  assets.targetGridTemplate = component("template");
  assets.featureArtifacts = featureArtifacts;
  assets.validate();
  return assets;
}

fs::path makeFluxFeatureWorkspace() {
  const fs::path base = MacStorageLocations().support / "FluxFeatures";
  // Every folder made here is private from its first moment; one that exists stays as it is.
  fs::path made;
  for (const fs::path& part : base) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("Create FLUX feature workspace", made, std::error_code(errno, std::generic_category()));
    }
  }
  const Files::Stamp baseStamp = *Files::stamp(base, false);
  if (!baseStamp.isDirectory() || baseStamp.permissionBits() != 0700) {
    throw MacFluxError::invalid("FLUX feature workspace requires a private directory: " + base.string());
  }
  const fs::path dir = base / Platform::UUID::random().uuidString();
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw fs::filesystem_error("Create FLUX feature workspace", dir, std::error_code(errno, std::generic_category()));
  }
  const Files::Stamp dirStamp = *Files::stamp(dir, false);
  if (!dirStamp.isDirectory() || dirStamp.permissionBits() != 0700) {
    throw MacFluxError::invalid("FLUX feature workspace is not private: " + dir.string());
  }
  return dir;
}

}  // namespace Lumora
