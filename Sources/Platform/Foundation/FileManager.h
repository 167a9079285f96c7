#pragma once
// The file-system service that stores use for their folders and copies. Stores take it as a
// parameter so tests can put a service in its place that fails on purpose.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// What sits at a path, read without following a final symbolic link.
enum class FileType { regular, directory, symbolicLink, other };

struct ItemAttributes {
  FileType type = FileType::other;
  std::uint64_t size = 0;
};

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

  // The attributes of the entry at `path` itself (a final symbolic link is not followed). A
  // missing entry throws `FileSystemError` with ENOENT. Throws `FileSystemError`.
  virtual ItemAttributes attributesOfItem(const std::filesystem::path& path);

  // The whole contents of the regular file at `path` (a final symbolic link is followed). A folder
  // or any other kind of entry is refused (EISDIR, EINVAL). Throws `FileSystemError`.
  virtual std::string contentsOfFile(const std::filesystem::path& path);

  // Replaces the file at `path` whole or not at all: the bytes go to a fresh staging file beside
  // it (".<name>.<UUID>.partial"), which is synced, renamed over `path`, and then the folder is
  // synced. On failure the previous file is untouched and no staging file is left. The folder
  // must exist. Throws `FileSystemError`.
  virtual void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

  // Renames `source` to `destination`, never replacing an existing destination (EEXIST). Both
  // must be on one file system (EXDEV otherwise). Throws `FileSystemError`.
  virtual void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Moves the entry at `path` to the user's Trash (see Trash.h) and returns where it now lies,
  // or no value when the Trash cannot say. Throws `FileSystemError`; on failure nothing moved.
  virtual std::optional<std::filesystem::path> trashItem(const std::filesystem::path& path);
};

}  // namespace Platform
