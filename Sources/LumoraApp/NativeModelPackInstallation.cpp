#include "LumoraApp/NativeModelPackInstallation.h"

#include <set>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"
#include "LumoraCore/Error.h"
#include "Platform/Foundation/UUID.h"

namespace Lumora {

namespace fs = std::filesystem;

namespace {

const std::string manifestFileName(NativeModelPackManifest::fileName);

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

struct ReadManifest {
  NativeModelPackManifest manifest;
  std::string bytes;
};

ReadManifest readValidManifest(const fs::path& folder) {
  std::string bytes = readPackMetadata(folder / manifestFileName);
  NativeModelPackManifest manifest = NativeModelPackManifest::decode(bytes);
  manifest.validate();
  return {std::move(manifest), std::move(bytes)};
}

// The version names the pack's folder inside "packs"; anything but one plain name would place
// the pack (and the removal of superseded packs) somewhere else.
void requirePlainVersion(const NativeModelPackManifest& manifest) {
  if (!isSafePathComponent(manifest.version)) throw NativeModelPackError::invalidInventory();
}

NativeModelPackDirectoryInstaller storeInstaller(const NativeModelPackStore& store) {
  NativeModelPackDirectoryInstaller installer;
  installer.wording = NativeModelPackDirectoryInstaller::Wording::nativeStore();
  installer.privateStaging = false;
  installer.fileManager = &store.fileManager();
  return installer;
}

}  // namespace

NativeModelPackResolution verifyPromotedPack(const fs::path& folder, const NativeModelPackManifest& manifest) {
  NativeModelPackStore::verifyFiles(folder, manifest);
  return {folder, manifest};
}

NativeModelPackInstallResult installNativeModelPack(const fs::path& source, const NativeModelPackManifest& expected,
                                                    const NativeModelPackStore& store,
                                                    const NativeModelPackDirectoryInstaller::Progress& progress,
                                                    std::stop_token stop) {
  checkCancellation(stop);
  expected.validate();
  requirePlainVersion(expected);
  const ReadManifest offered = readValidManifest(source);
  if (offered.manifest != expected) throw NativeModelPackError::packIdentityMismatch();
  NativeModelPackStore::verifyFiles(source, offered.manifest);

  const NativeModelPackDirectoryInstaller installer = storeInstaller(store);
  const fs::path packs = store.packsFolder();
  store.fileManager().createDirectory(packs, true);

  const fs::path existing = resolvePackFolder(packs, expected.version, manifestFileName);
  if (installer.directoryExists(existing)) {
    std::optional<NativeModelPackManifest> installed;
    try {
      installed = readValidManifest(existing).manifest;
    } catch (const std::exception&) {
      // An unreadable or different installed pack is replaced below.
    }
    if (installed && *installed == expected) {
      NativeModelPackStore::verifyFiles(existing, expected);
      return {{existing, std::move(*installed)}, {}};
    }
  }

  const fs::path destination = packs / expected.version;
  std::vector<NativeModelPackDirectoryInstaller::Entry> entries;
  for (const auto& file : expected.files) entries.push_back({file.path, file.bytes});
  const std::string stagingName = ".installing-" + expected.version + "-" + Platform::UUID::random().uuidString();

  checkCancellation(stop);
  installer.directoryExists(destination);
  const fs::path staging = installer.makeStagingDirectory(stagingName, store.root());

  NativeModelPackDirectoryInstaller::ValidatedPromotion promotion;
  try {
    installer.copyEntries(entries, source, staging, progress, stop);
    store.fileManager().writeAtomically(staging / manifestFileName, offered.bytes);
    NativeModelPackStore::verifyFiles(staging, expected);
    promotion = installer.promote(staging, destination,
                                  [&](const fs::path& folder) { return verifyPromotedPack(folder, expected); }, stop);
  } catch (...) {
    std::rethrow_exception(removeStagingAfterFailure(staging, std::current_exception(), store.fileManager()));
  }

  auto superseded = removeSupersededPacks(packs, expected.version, manifestFileName, store.fileManager());
  promotion.cleanupFailures.insert(promotion.cleanupFailures.end(), superseded.begin(), superseded.end());
  return {std::move(promotion.resolution), std::move(promotion.cleanupFailures)};
}

NativeModelPackInstallResult installDownloadedNativeModelPack(const fs::path& workspace, std::string_view manifestData,
                                                              const NativeModelPackManifest& expected,
                                                              const NativeModelPackStore& store, std::stop_token stop) {
  checkCancellation(stop);
  expected.validate();
  requirePlainVersion(expected);
  const ReadManifest offered = readValidManifest(workspace);
  if (offered.bytes != manifestData || offered.manifest != expected) throw NativeModelPackError::packIdentityMismatch();
  NativeModelPackStore::verifyFiles(workspace, offered.manifest);

  const fs::path packs = store.packsFolder();
  store.fileManager().createDirectory(packs, true);
  const fs::path destination = packs / offered.manifest.version;
  const NativeModelPackDirectoryInstaller installer = storeInstaller(store);
  auto promotion = installer.promote(
      workspace, destination, [&](const fs::path& folder) { return verifyPromotedPack(folder, offered.manifest); }, stop);
  auto superseded = removeSupersededPacks(packs, offered.manifest.version, manifestFileName, store.fileManager());
  promotion.cleanupFailures.insert(promotion.cleanupFailures.end(), superseded.begin(), superseded.end());
  return {std::move(promotion.resolution), std::move(promotion.cleanupFailures)};
}

std::uint64_t validateDownloadInventory(const std::vector<NativeModelPackManifest::FileEntry>& files,
                                        const std::optional<std::string>& manifestName) {
  if (files.empty()) throw NativeModelPackError::invalidInventory();
  std::set<std::string> paths;
  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (!isSafeRelativePath(file.path) || file.bytes >= (1ull << 63) || !paths.insert(file.path).second) {
      throw NativeModelPackError::invalidInventory();
    }
    if (__builtin_add_overflow(total, file.bytes, &total)) throw NativeModelPackError::totalBytesMismatch();
  }
  std::set<std::string> names = paths;
  for (const auto& path : paths) {
    if (!names.insert(path + ".download").second) throw NativeModelPackError::invalidInventory();
  }
  if (manifestName) {
    if (!isSafeRelativePath(*manifestName) || manifestName->find('/') != std::string::npos ||
        !names.insert(*manifestName).second) {
      throw NativeModelPackError::invalidInventory();
    }
  }
  for (const auto& name : names) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (names.contains(name.substr(0, slash))) throw NativeModelPackError::invalidInventory();
    }
  }
  return total;
}

}  // namespace Lumora
