#pragma once
// The file-system service that stores use for their folders and copies. Stores take it as a
// parameter so tests can put a service in its place that fails on purpose.
#include <filesystem>

namespace Platform {

class FileManager {
 public:
  FileManager() = default;
  virtual ~FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // The process-wide service over the real file system.
  static FileManager& defaultManager();

  // Whether something exists at `path`, following a final symbolic link; when it does and
  // `isDirectory` is given, it is set to whether that thing is a folder. Never throws.
  virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr);

  // Creates one folder (mode 0700). Without `withIntermediateDirectories` the parent must exist
  // and an existing entry at `path` is an error; with it, missing parents are created and an
  // existing folder is fine. Throws `FileSystemError`.
  virtual void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories);

  // Copies the contents of the regular file `source` (a final symbolic link is followed) to the
  // new file `destination`, which must not exist yet. Anything but a regular file is refused.
  // A failed copy leaves no destination behind. Throws `FileSystemError`.
  virtual void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Removes the entry at `path` and, for a folder, everything in it. Symbolic links are removed
  // as links: their targets are never touched. A missing entry is an error. Throws `FileSystemError`.
  virtual void removeItem(const std::filesystem::path& path);
};

}  // namespace Platform
