#include "LumoraApp/NativeModelPackLocator.h"

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"

namespace Lumora {

namespace fs = std::filesystem;

fs::path NativeModelPackLocator::manifestURL() const {
  std::vector<fs::path> candidates;
  if (bundledResources) candidates.push_back(*bundledResources / "native-model-pack.lumeta");
  if (allowDevelopmentFallback) candidates.push_back(developmentRoot / "distribution" / "native-model-pack.json");
  for (const auto& candidate : candidates) {
    if (itemAttributesIfPresent(candidate)) return candidate;
  }
  throw NativeModelPackError::missingFile(std::string(NativeModelPackManifest::fileName));
}

NativeModelPackLocator::ExpectedManifest NativeModelPackLocator::expectedManifest() const {
  std::string bytes = readPackMetadata(manifestURL());
  NativeModelPackManifest manifest = NativeModelPackManifest::decode(bytes);
  manifest.validate();
  return {std::move(manifest), std::move(bytes)};
}

std::optional<NativeModelPackResolution> NativeModelPackLocator::resolve() const {
  const ExpectedManifest expected = expectedManifest();
  const std::string manifestName(NativeModelPackManifest::fileName);
  const fs::path folder = resolvePackFolder(storeRoot / "packs", expected.manifest.version, manifestName);
  if (itemAttributesIfPresent(folder / manifestName)) {
    return NativeModelPackStore(*fileManager, storeRoot).resolve(expected.manifest);
  }
  if (allowDevelopmentFallback) return developmentResolution(expected.manifest);
  return std::nullopt;
}

std::optional<NativeModelPackResolution> NativeModelPackLocator::developmentResolution(
    const NativeModelPackManifest& manifest) const {
  const fs::path root = MacModelLibrary::directory(MacModelLibrary::Engine::diri2);
  const fs::path folder = resolvePackFolder(root / "packs", manifest.version, std::string(NativeModelPackManifest::fileName));
  if (!itemAttributesIfPresent(folder)) return std::nullopt;
  for (const auto& file : manifest.files) {
    const PackFileValues values = packFileValues(folder / file.path, file.path);
    if (!values.isRegularFile) throw NativeModelPackError::missingFile(file.path);
    if (values.size != file.bytes) throw NativeModelPackError::fileSizeMismatch(file.path);
  }
  return NativeModelPackResolution{folder, manifest};
}

}  // namespace Lumora
