#include "LumoraApp/NativeModelPackStore.h"

#include <system_error>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"
#include "LumoraDomain/ModelSharedStore.h"
#include "Platform/Foundation/FileSystemError.h"

namespace Lumora {

namespace fs = std::filesystem;

NativeModelPackResolution NativeModelPackStore::resolve(const NativeModelPackManifest& expected) const {
  expected.validate();
  const fs::path folder = resolvePackFolder(packsFolder(), expected.version, std::string(NativeModelPackManifest::fileName));
  const fs::path manifestPath = folder / NativeModelPackManifest::fileName;
  if (!itemAttributesIfPresent(manifestPath)) throw NativeModelPackError::notInstalled();
  NativeModelPackManifest installed = NativeModelPackManifest::decode(readPackMetadata(manifestPath));
  installed.validate();
  if (installed != expected) throw NativeModelPackError::packIdentityMismatch();
  verifyFiles(folder, installed);
  return {folder, std::move(installed)};
}

void NativeModelPackStore::verifyFiles(const fs::path& folder, const NativeModelPackManifest& manifest) {
  std::set<std::string> expected;
  for (const auto& file : manifest.files) expected.insert(file.path);
  for (const auto& present : inventory(folder)) {
    if (present != NativeModelPackManifest::fileName && !expected.contains(present)) {
      throw NativeModelPackError::unexpectedFile(present);
    }
  }
  for (const auto& file : manifest.files) {
    const PackFileValues values = packFileValues(folder / file.path, file.path);
    if (!values.isRegularFile) throw NativeModelPackError::missingFile(file.path);
    if (values.size != file.bytes) throw NativeModelPackError::fileSizeMismatch(file.path);
  }
}

namespace {

[[noreturn]] void throwWalkError(const fs::path& path, const std::error_code& error) {
  throw Platform::FileSystemError("enumerate", path.string(), error.value());
}

fs::path resolvedOrThrow(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error) throwWalkError(path, error);
  return standardized(real);
}

}  // namespace

std::set<std::string> NativeModelPackStore::inventory(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) throwWalkError(folder, error);
  const fs::path base = resolvedOrThrow(folder);
  const fs::path sharedRoot = LumoraDomain::ModelSharedStore::rootURL();
  std::set<std::string> result;
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) break;
    const fs::path item = walk->path();
    const fs::file_status status = walk->symlink_status(error);
    if (error) throwWalkError(item, error);
    fs::path location;
    if (fs::is_symlink(status)) {
      if (!LumoraDomain::ModelSharedStore::isSharedLink(item, sharedRoot)) {
        throw NativeModelPackError::symbolicLink(item.filename().string());
      }
      location = resolvedOrThrow(item.parent_path()) / item.filename();
    } else if (fs::is_regular_file(status)) {
      location = resolvedOrThrow(item);
    } else {
      continue;
    }
    auto baseIt = base.begin();
    auto it = location.begin();
    for (; baseIt != base.end(); ++baseIt, ++it) {
      if (it == location.end() || *it != *baseIt) throw NativeModelPackError::invalidInventory();
    }
    if (it == location.end()) throw NativeModelPackError::invalidInventory();
    std::string relative;
    for (; it != location.end(); ++it) {
      if (!relative.empty()) relative += '/';
      relative += it->string();
    }
    result.insert(std::move(relative));
  }
  if (error) throwWalkError(folder, error);
  return result;
}

}  // namespace Lumora
