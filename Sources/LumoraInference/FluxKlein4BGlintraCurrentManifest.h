#pragma once
// "MANIFEST.json" of the current Fast model folder (schema v3): the pinned revisions, the Glintra
// folder prompts are conditioned through, the exact trained head, and every component link with
// the absolute file it leads to and that file's size. Adapter components are keyed
// "adapters/<campaign>", the same key the pin's adapter paths and every reader use.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "LumoraInference/FluxKlein4BGlintraAssets.h"
#include "LumoraInference/GlintraImageHeadManifest.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraInference {

// One component of the current folder: the resolved file its link leads to and that file's size.
struct FluxKlein4BCurrentComponent {
  std::string target;
  std::uint64_t bytes = 0;
  bool operator==(const FluxKlein4BCurrentComponent&) const = default;
  static FluxKlein4BCurrentComponent fromJson(const Platform::Json::Value& value,
                                              const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

using FluxKlein4BCurrentComponents = std::map<std::string, FluxKlein4BCurrentComponent>;

struct FluxKlein4BHeadPayloadClosure {
  GlintraImageHeadManifest trained;
  bool operator==(const FluxKlein4BHeadPayloadClosure&) const = default;
  // "glintra-image-head@step" + the trained head's checkpoint step.
  std::string identity() const { return trained.headIdentifier(); }
};

struct FluxKlein4BGlintraCurrentManifest {
  static constexpr std::string_view schemaID = "lumora.flux-klein4b.current.v3";
  static constexpr std::string_view featureProtocolID = "glintra.feature.v1";
  // The seven names every v3 manifest lists.
  static const std::set<std::string>& requiredComponents();

  std::string schema;
  std::string baseRevision;
  std::string clearRevision;
  std::string glintraCurrent;
  std::string featureProtocol;
  FluxKlein4BHeadPayloadClosure headPayloadClosure;
  FluxKlein4BCurrentComponents components;

  bool operator==(const FluxKlein4BGlintraCurrentManifest&) const = default;

  // A validated manifest for `assets`' revisions, the trained head and the components; fails
  // unless its JSON form reads back equal.
  static FluxKlein4BGlintraCurrentManifest make(const FluxKlein4BGlintraAssets& assets,
                                                const GlintraImageHeadManifest& trained,
                                                FluxKlein4BCurrentComponents components);
  // The path of "Models/glintra-current" in the current user's home, without a trailing slash.
  static std::string glintraCurrentPath();

  // The head's own check and the pin's load error pass through; every other inconsistency is
  // "Glintra current manifest requires the full exact trained head closure and product identities".
  void validate() const;

  // Every member required; members not listed are ignored.
  static FluxKlein4BGlintraCurrentManifest fromJson(const Platform::Json::Value& value,
                                                    const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
  // The bytes of "MANIFEST.json".
  std::string jsonData() const;
};

}  // namespace LumoraInference
