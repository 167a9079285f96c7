#include "LumoraApp/PackRemoval.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/NativeModelPackDownloadWorkspace.h"
#include "LumoraApp/NativeModelPackManifest.h"
#include "LumoraApp/PackMetadata.h"
#include "LumoraCore/Error.h"

namespace Lumora {

namespace fs = std::filesystem;

std::vector<std::string> removeDownloadLeftovers(const MacModelDownloadDescriptor& descriptor,
                                                 Platform::FileManager& fileManager) {
  std::vector<std::string> failures;
  const fs::path folder = descriptor.downloadDirectory();
  for (const fs::path& item : {folder, NativeModelPackDownloadWorkspace::manifestSnapshotURL(folder)}) {
    try {
      if (itemAttributesIfPresent(item)) fileManager.removeItem(item);
    } catch (const std::exception& error) {
      failures.push_back("Download cleanup failed at " + item.string() + ": " + error.what());
    }
  }
  return failures;
}

namespace {

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

// The path with every symbolic link resolved, as far as it exists; the missing tail is
// appended as written.
fs::path resolvedAsFarAsExists(const fs::path& path) {
  fs::path existing = path;
  fs::path tail;
  while (!existing.empty()) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr), &std::free);
    if (real) return standardized(fs::path(real.get()) / tail);
    if (existing == existing.root_path()) break;
    tail = tail.empty() ? existing.filename() : existing.filename() / tail;
    existing = existing.parent_path();
  }
  return standardized(path);
}

}  // namespace

std::vector<std::string> removeInstalledPack(const MacModelDownloadDescriptor& descriptor, const MacModelPackLocation& location,
                                             std::stop_token stop, const FluxPackRemover& removeFluxPack,
                                             Platform::FileManager& fileManager) {
  if (descriptor.kind == MacModelDownloadKind::flux) {
    if (!removeFluxPack) throw ModelDownloadError("FLUX installer ownership is absent or changed. All files were retained.");
    return removeFluxPack(descriptor, location);
  }
  const fs::path folder = location.packFolder();
  checkCancellation(stop);
  if (!folder.is_absolute() || standardized(folder) != resolvedAsFarAsExists(folder)) {
    throw ModelDownloadError("Model removal refuses a symbolic-link location: " + folder.string());
  }
  if (descriptor.kind == MacModelDownloadKind::standard) {
    std::optional<NativeModelPackManifest> installed;
    try {
      NativeModelPackManifest manifest =
          NativeModelPackManifest::decode(readPackMetadata(folder / NativeModelPackManifest::fileName));
      manifest.validate();
      installed = std::move(manifest);
    } catch (const std::exception&) {
      // Only a readable, valid manifest that differs is protected; anything else is removed.
    }
    if (installed && *installed != NativeModelPackManifest::decode(descriptor.manifestData)) {
      throw ModelDownloadError("The installed model differs from this download. Its files were retained.");
    }
  }
  auto attributes = itemAttributesIfPresent(folder);
  if (attributes) {
    if (attributes->type != ItemType::directory) throw ModelDownloadError("Invalid managed model directory: " + folder.string());
    checkCancellation(stop);
    fileManager.removeItem(folder);
  }
  return removeDownloadLeftovers(descriptor, fileManager);
}

}  // namespace Lumora
