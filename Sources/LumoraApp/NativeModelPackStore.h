#pragma once
// The native model pack store: a root folder whose "packs" folder holds one folder per
// installed pack version. Resolution and verification only read; they take no lock.
#include <filesystem>
#include <set>
#include <string>

#include "LumoraApp/NativeModelPackManifest.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

struct NativeModelPackResolution {
  std::filesystem::path root;  // the installed pack folder
  NativeModelPackManifest manifest;
  bool operator==(const NativeModelPackResolution&) const = default;
};

class NativeModelPackStore {
 public:
  // `fileManager` must outlive the store.
  NativeModelPackStore(Platform::FileManager& fileManager, std::filesystem::path root)
      : fileManager_(&fileManager), root_(std::move(root)) {}

  Platform::FileManager& fileManager() const { return *fileManager_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path packsFolder() const { return root_ / "packs"; }

  // The installed pack for the shipped manifest `expected`. Throws `NativeModelPackError`
  // (`notInstalled` when the chosen pack folder has no manifest file, `packIdentityMismatch`
  // when its manifest differs from `expected`, the validation's and verification's cases),
  // `Platform::Json::DecodingError` and `Platform::FileSystemError` unchanged.
  NativeModelPackResolution resolve(const NativeModelPackManifest& expected) const;

  // Returns when `folder` holds exactly the manifest's files (besides the manifest file itself)
  // at their sizes; links count only when they lead into the shared model store. Throws
  // `NativeModelPackError` (`unexpectedFile`, `symbolicLink`, `missingFile`, `fileSizeMismatch`
  // with relative paths) or `Platform::FileSystemError` (a listed file that does not exist).
  static void verifyFiles(const std::filesystem::path& folder, const NativeModelPackManifest& manifest);

  // The relative paths of the files below `folder` ("/" between pieces), links into the shared
  // model store included. Throws `NativeModelPackError::symbolicLink` with the name of any other
  // link, and `Platform::FileSystemError` when the walk fails.
  static std::set<std::string> inventory(const std::filesystem::path& folder);

 private:
  Platform::FileManager* fileManager_;
  std::filesystem::path root_;
};

}  // namespace Lumora
