#pragma once
// The admitted current Fast model folder: its manifest and card checked, every component link
// checked against its declaration and pinned, with its target, by file identity. A reference
// never watches the folder; its holder proves it current by admitting again and comparing.
// Adapter components are found under "adapters/<campaign>", the key the publisher writes.
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

#include "LumoraApp/MacFluxCurrentFiles.h"
#include "LumoraApp/MacFluxGenerationCard.h"
#include "LumoraDomain/FluxKlein4BRoute.h"
#include "LumoraInference/FluxKlein4BGlintraAssets.h"
#include "LumoraInference/FluxKlein4BGlintraCurrentManifest.h"

namespace Lumora {

struct MacFluxCurrentReference {
  std::filesystem::path root;
  LumoraInference::FluxKlein4BGlintraCurrentManifest manifest;
  MacFluxGenerationCard card;
  LumoraDomain::FluxKlein4BPackIdentity identity;
  std::map<std::string, std::filesystem::path> resolved;  // component name -> real path
  // "MANIFEST.json", "generation.json", each component (its target) and "link/" + each component.
  std::map<std::string, MacFluxCurrentFiles::Stamp> stamps;
  MacFluxCurrentFiles::Stamp directoryStamp;

  bool operator==(const MacFluxCurrentReference&) const = default;

  // Admits "Models/flux-klein4b-current" in the current user's home. Writes nothing.
  static MacFluxCurrentReference admitCurrent(std::stop_token stop = {});

  // Admits afresh, requires the same reference, and returns the engine's assets for it.
  LumoraInference::FluxKlein4BGlintraAssets requireUnchangedAssets(const std::filesystem::path& featureArtifacts) const;
  // The real path of a component, or "Missing Fast component: " + name.
  const std::filesystem::path& component(const std::string& name) const;
  // The component key of a retained adapter.
  static std::string adapterComponent(const std::string& campaign) { return "adapters/" + campaign; }
};

// A new, empty, private (0700) directory under the support folder's "FluxFeatures". The caller removes it.
std::filesystem::path makeFluxFeatureWorkspace();

}  // namespace Lumora
