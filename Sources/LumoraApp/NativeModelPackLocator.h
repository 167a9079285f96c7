#pragma once
// Finds the standard engine's installed native pack: loads the expected manifest shipped with
// the application (or, in development, the one in the source checkout), picks the pack folder
// under the store root and has the store verify it. Every call reads the disk afresh.
#include <filesystem>
#include <optional>
#include <string>

#include "LumoraApp/NativeModelPackStore.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

struct NativeModelPackLocator {
  Platform::FileManager* fileManager = &Platform::FileManager::defaultManager();
  std::filesystem::path storeRoot;
  std::optional<std::filesystem::path> bundledResources;  // holds "native-model-pack.lumeta"
  std::filesystem::path developmentRoot;                  // holds "distribution/native-model-pack.json"
  bool allowDevelopmentFallback = false;

  struct ExpectedManifest {
    NativeModelPackManifest manifest;
    std::string bytes;  // the manifest document as read (a container's payload)
  };

  // The first existing candidate: the bundled container, then (with the fallback allowed) the
  // development manifest. Throws `NativeModelPackError::missingFile("native-model-pack.json")`
  // when neither exists.
  std::filesystem::path manifestURL() const;

  // Reads, decodes and validates the expected manifest; every error passes through.
  ExpectedManifest expectedManifest() const;

  // The verified installed pack, or nothing when no pack is installed. Throws when a pack is
  // installed but is not the expected one or fails verification.
  std::optional<NativeModelPackResolution> resolve() const;

  // The direct file check of the development fallback: nothing when the pack folder does not
  // exist, else the resolution after checking that each listed file is a regular file of its
  // listed size (the folder need not hold a manifest file).
  std::optional<NativeModelPackResolution> developmentResolution(const NativeModelPackManifest& manifest) const;
};

}  // namespace Lumora
