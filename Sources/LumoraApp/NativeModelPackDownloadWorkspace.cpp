#include "LumoraApp/NativeModelPackDownloadWorkspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackTransferRetirementError.h"
#include "LumoraApp/PackMetadata.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"

namespace Lumora {

namespace fs = std::filesystem;

void createDirectoryRecursively(const fs::path& path, Platform::FileManager& fileManager) {
  if (!path.is_absolute()) throw NativeModelPackError::invalidInventory();
  const fs::path level = standardized(path);
  if (level != level.root_path()) createDirectoryRecursively(level.parent_path(), fileManager);
  auto attributes = itemAttributesIfPresent(level);
  if (!attributes) {
    fileManager.createDirectory(level, false);
    return;
  }
  switch (attributes->type) {
    case ItemType::directory: return;
    case ItemType::symbolicLink: throw NativeModelPackError::symbolicLink(level.string());
    default: throw NativeModelPackError::invalidInventory();
  }
}

fs::path NativeModelPackDownloadWorkspace::manifestSnapshotURL(const fs::path& directory) {
  const fs::path folder = standardized(directory);
  std::string name = ".";
  name += folder.filename().string();
  name += ".manifest-snapshot";
  return folder.parent_path() / name;
}

NativeModelPackDownloadWorkspace::NativeModelPackDownloadWorkspace(const fs::path& directory, std::string_view manifestData,
                                                                   Platform::FileManager& fileManager) {
  if (!directory.is_absolute()) throw NativeModelPackError::invalidInventory();
  directory_ = standardized(directory);
  if (directory_ == directory_.root_path() || directory_.filename().empty() || manifestData.empty() ||
      manifestData.size() > maximumMetadataBytes) {
    throw NativeModelPackError::invalidInventory();
  }
  createDirectoryRecursively(directory_, fileManager);

  handle_ = UniqueFd(::open(directory_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!handle_.valid()) throw Platform::FileSystemError("open", directory_.string(), errno);

  try {
    if (::flock(handle_.get(), LOCK_EX | LOCK_NB) != 0) throw Platform::FileSystemError("flock", directory_.string(), errno);

    const fs::path snapshot = manifestSnapshotURL(directory_);
    // Opened without following a link and checked through the descriptor, so the file that is
    // compared is the file that was checked.
    UniqueFd existing(::open(snapshot.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!existing.valid()) {
      if (errno == ELOOP) throw NativeModelPackError::invalidInventory();
      if (errno != ENOENT) throw Platform::FileSystemError("open", snapshot.string(), errno);
      Platform::FileManager::defaultManager().writeAtomically(snapshot, manifestData);
      return;
    }
    struct stat status {};
    if (::fstat(existing.get(), &status) != 0) throw Platform::FileSystemError("fstat", snapshot.string(), errno);
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) throw NativeModelPackError::invalidInventory();
    if (readPackMetadata(existing.get(), snapshot) != manifestData) throw NativeModelPackError::manifestMismatch();
  } catch (...) {
    std::exception_ptr primary = std::current_exception();
    if (int code = handle_.close(); code != 0) {
      throw NativeModelPackTransferRetirementError(
          primary, {std::make_exception_ptr(Platform::FileSystemError("close", directory_.string(), code))});
    }
    throw;
  }
}

void NativeModelPackDownloadWorkspace::close() {
  if (int code = handle_.close(); code != 0) throw Platform::FileSystemError("close", directory_.string(), code);
}

}  // namespace Lumora
