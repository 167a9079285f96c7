#pragma once
// Small POSIX helpers shared by the pack readers and installers: attribute reads that never
// follow a final symbolic link, descriptors that close themselves, durable renames. Everything
// that publishes a file or folder goes through `Platform::FileManager::writeAtomically` or a
// rename followed by `synchronizeDirectory` of each folder whose entries changed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Lumora {

enum class ItemType { regular, directory, symbolicLink, other };

// What `lstat` says about an item itself.
struct ItemAttributes {
  ItemType type = ItemType::other;
  std::uint64_t size = 0;
  std::uint64_t linkCount = 0;
  mode_t permissions = 0;  // the permission bits only (07777)
};

// The attributes of the item at `path`, not following a final symbolic link; no value when
// nothing is there (ENOENT). Every other failure throws `Platform::FileSystemError`.
std::optional<ItemAttributes> itemAttributesIfPresent(const std::filesystem::path& path);

// Owns one open descriptor; closes it when destroyed (a close error there is ignored, so callers
// that must know close explicitly with `close()`).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the `errno` of the failed close. The descriptor is gone either way.
  int close();

 private:
  int fd_ = -1;
};

// Flushes a folder's entries to disk so a rename into or out of it survives a crash.
// Throws `Platform::FileSystemError`.
void synchronizeDirectory(const std::filesystem::path& directory);

// renameat2 with RENAME_NOREPLACE (`exchange` false) or RENAME_EXCHANGE (`exchange` true).
// Throws `Platform::FileSystemError` naming `from`.
void renameExclusively(const std::filesystem::path& from, const std::filesystem::path& to);
void exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b);

// A name that may stand as one folder or file name below a known folder: not empty, not "." or
// "..", no "/" and no NUL or other control character.
bool isSafePathComponent(std::string_view name);

// True when any code point of the UTF-8 text is a control or format character (general
// categories Cc and Cf). Invalid UTF-8 counts as containing one.
bool containsControlCharacter(std::string_view text);

// The path with "." pieces dropped and ".." pieces applied, without touching the disk.
std::filesystem::path standardized(const std::filesystem::path& path);

}  // namespace Lumora
