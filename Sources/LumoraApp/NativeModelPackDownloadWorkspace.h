#pragma once
// A download workspace: the folder a pack download writes into before installation. Opening it
// creates the folder, takes an exclusive non-blocking advisory lock on it (so a second download,
// in this or another process, fails at once) and pins the manifest bytes in a snapshot file
// beside it (so partial files are continued only by a download of the very same manifest).
// The lock is held until the workspace is closed or destroyed.
#include <filesystem>
#include <string_view>

#include "LumoraApp/FileSystemSupport.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

// Creates `path` and its missing parents one level at a time from the root down, each new
// folder with permissions 0700. Throws `NativeModelPackError`: `invalidInventory` for a path
// that is not absolute or a level that exists as anything but a folder or link,
// `symbolicLink` with the level's full path for a link; folder creation and attribute failures
// throw `Platform::FileSystemError`.
void createDirectoryRecursively(const std::filesystem::path& path,
                                Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

class NativeModelPackDownloadWorkspace {
 public:
  // The snapshot beside a workspace folder F: F's parent + "." + F's name + ".manifest-snapshot".
  static std::filesystem::path manifestSnapshotURL(const std::filesystem::path& directory);

  // Opens and locks `directory` with `manifestData` (1 byte to 1 MiB). Throws
  // `NativeModelPackError::invalidInventory` for a bad path or data size (before anything is
  // created), the folder creation's errors, `Platform::FileSystemError` ("open" or "flock",
  // with the folder's path and errno; EWOULDBLOCK when another opener holds the lock),
  // `NativeModelPackError::manifestMismatch` for a snapshot of other bytes, `invalidInventory`
  // for a snapshot that is not a single-link regular file, and
  // `NativeModelPackTransferRetirementError` when closing the folder after a failure failed too.
  NativeModelPackDownloadWorkspace(const std::filesystem::path& directory, std::string_view manifestData,
                                   Platform::FileManager& fileManager = Platform::FileManager::defaultManager());
  // Releases the lock; a close failure here is ignored (use `close()` to see it).
  ~NativeModelPackDownloadWorkspace() = default;
  NativeModelPackDownloadWorkspace(const NativeModelPackDownloadWorkspace&) = delete;
  NativeModelPackDownloadWorkspace& operator=(const NativeModelPackDownloadWorkspace&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  // The open folder descriptor that carries the lock; -1 once closed.
  int descriptor() const { return handle_.get(); }

  // Releases the lock now. Throws `Platform::FileSystemError` when the close fails.
  void close();

 private:
  std::filesystem::path directory_;
  UniqueFd handle_;
};

}  // namespace Lumora
