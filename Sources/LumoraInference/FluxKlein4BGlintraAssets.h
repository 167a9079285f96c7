#pragma once
// The asset record of the Glintra-conditioned Fast engine: the pinned revisions and recipes and
// the absolute files the engine reads. Decoding never validates; `validate()` is the gate.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json/Json.h"

namespace LumoraInference {

struct FluxKlein4BGlintraAssets {
  static constexpr std::string_view schemaID = "lumora.flux-klein4b.glintra-assets.v2";
  static constexpr std::string_view generationRecipeID = "flux-klein4b-distilled-bfl-empirical-mu-euler4-bf16-v1";
  static constexpr std::string_view rngRecipeID = "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1";

  std::string schema;
  std::string baseRevision;
  std::string clearRevision;
  std::string generationRecipe;
  std::string rngRecipe;
  std::filesystem::path clearArchive;
  std::filesystem::path vaeArchive;
  std::filesystem::path headManifest;
  std::filesystem::path targetGridTokenizer;
  std::filesystem::path targetGridTemplate;
  std::filesystem::path featureArtifacts;
  std::optional<std::filesystem::path> producerRoot;

  bool operator==(const FluxKlein4BGlintraAssets&) const = default;

  // The pin's revisions, the fixed recipes, "head.json" as the head manifest, absolute exact
  // paths, and a private (0700) real directory for the feature artifacts.
  void validate() const;

  // File references are absolute paths, or "file://" URLs of them.
  static FluxKlein4BGlintraAssets fromJson(const Platform::Json::Value& value,
                                           const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraInference
