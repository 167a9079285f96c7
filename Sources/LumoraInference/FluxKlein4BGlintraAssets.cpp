#include "LumoraInference/FluxKlein4BGlintraAssets.h"

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {

using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
namespace fs = std::filesystem;

fs::path fileReference(const KeyedReader& reader, std::string_view key) {
  std::string text = reader.required<std::string>(key);
  constexpr std::string_view scheme = "file://";
  if (text.rfind(scheme, 0) == 0) text.erase(0, scheme.size());
  return fs::path(text);
}

// Absolute, and already in the form that removing "." and ".." would give.
bool exactAbsolute(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return false;
  std::string normal = path.lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/' && text.back() != '/') normal.pop_back();
  return normal == text;
}

}  // namespace

void FluxKlein4BGlintraAssets::validate() const {
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  bool exact = schema == schemaID && baseRevision == pin.baseRevision && clearRevision == pin.clearRevision &&
               generationRecipe == generationRecipeID && rngRecipe == rngRecipeID &&
               headManifest.filename() == "head.json";
  for (const fs::path* file : {&clearArchive, &vaeArchive, &headManifest, &targetGridTokenizer, &targetGridTemplate,
                               &featureArtifacts}) {
    exact = exact && exactAbsolute(*file);
  }
  if (producerRoot) exact = exact && exactAbsolute(*producerRoot);
  if (!exact) throw FluxKlein4BWeightError("Native Glintra FLUX assets require exact Clear/head/grid/recipe references");
  const FluxKlein4BCurrentFiles::Stamp features = FluxKlein4BCurrentFiles::stamp(featureArtifacts);
  if (!features.isDirectory() || features.permissionBits() != 0700) {
    throw FluxKlein4BWeightError("Glintra features need the caller's actual private artifact directory");
  }
}

FluxKlein4BGlintraAssets FluxKlein4BGlintraAssets::fromJson(const Platform::Json::Value& value,
                                                            const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  FluxKlein4BGlintraAssets a;
  a.schema = reader.required<std::string>("schema");
  a.baseRevision = reader.required<std::string>("baseRevision");
  a.clearRevision = reader.required<std::string>("clearRevision");
  a.generationRecipe = reader.required<std::string>("generationRecipe");
  a.rngRecipe = reader.required<std::string>("rngRecipe");
  a.clearArchive = fileReference(reader, "clearArchive");
  a.vaeArchive = fileReference(reader, "vaeArchive");
  a.headManifest = fileReference(reader, "headManifest");
  a.targetGridTokenizer = fileReference(reader, "targetGridTokenizer");
  a.targetGridTemplate = fileReference(reader, "targetGridTemplate");
  a.featureArtifacts = fileReference(reader, "featureArtifacts");
  if (reader.has("producerRoot")) a.producerRoot = fileReference(reader, "producerRoot");
  return a;
}

Platform::Json::Value FluxKlein4BGlintraAssets::toJson() const {
  KeyedWriter w;
  w.required("schema", schema)
      .required("baseRevision", baseRevision)
      .required("clearRevision", clearRevision)
      .required("generationRecipe", generationRecipe)
      .required("rngRecipe", rngRecipe)
      .required("clearArchive", clearArchive.string())
      .required("vaeArchive", vaeArchive.string())
      .required("headManifest", headManifest.string())
      .required("targetGridTokenizer", targetGridTokenizer.string())
      .required("targetGridTemplate", targetGridTemplate.string())
      .required("featureArtifacts", featureArtifacts.string());
  if (producerRoot) w.required("producerRoot", producerRoot->string());
  return w.take();
}

}  // namespace LumoraInference
