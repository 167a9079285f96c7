#include "Platform/Foundation/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UserDirectories.h"

namespace Platform::Trash {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* operation, const fs::path& path, int code) {
  throw FileSystemError(operation, path.string(), code);
}

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The "Path" value: the bytes of the absolute path with everything but RFC 2396's unreserved
// characters and "/" escaped as %XX.
std::string escapedPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                            c == '\'' || c == '(' || c == ')' || c == '/';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The deletion date in the user's local time, as the specification writes it.
std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

// "render.png", then "render.2.png", "render.3.png", ...: the name keeps its extension so the
// Trash still shows what kind of file it was.
std::string candidateName(const fs::path& original, int attempt) {
  if (attempt == 1) return original.filename().string();
  const std::string stem = original.stem().string();
  const std::string extension = original.extension().string();
  return stem + "." + std::to_string(attempt) + extension;
}

bool writeWhole(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

fs::path homeTrashDirectory() { return UserDirectories::dataHome() / "Trash"; }


int discardInformation(const fs::path& location) {
  std::string name = location.filename().string();
  name += ".trashinfo";
  const fs::path info = location.parent_path().parent_path() / "info" / name;
  if (::unlink(info.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

fs::path topDirectory(const fs::path& path) {
  fs::path current = fs::absolute(path).lexically_normal();
  struct stat status {};
  // The entry itself may not exist yet: start from its nearest existing ancestor.
  while (::lstat(current.c_str(), &status) != 0) {
    if (current == current.root_path()) fail("lstat", path, errno);
    current = current.parent_path();
  }
  while (current != current.root_path()) {
    struct stat parent {};
    if (::lstat(current.parent_path().c_str(), &parent) != 0) fail("lstat", current.parent_path(), errno);
    if (parent.st_dev != status.st_dev) break;
    current = current.parent_path();
  }
  return current;
}

fs::path topDirectoryTrash(const fs::path& topdir) { return topdir / (".Trash-" + std::to_string(::getuid())); }

bool isTrashedLocation(const fs::path& location) {
  const fs::path folder = location.parent_path();
  if (folder.filename() != "files" || location.filename().empty()) return false;
  const fs::path trash = folder.parent_path();
  return trash == homeTrashDirectory() || trash.filename() == topDirectoryTrash("/").filename();
}

fs::path trashItemInto(const fs::path& item, const fs::path& trash, const std::optional<fs::path>& topdir) {
  const fs::path original = fs::absolute(item).lexically_normal();
  struct stat status {};
  if (::lstat(original.c_str(), &status) != 0) fail("lstat", original, errno);
  if (original.filename().empty()) fail("trash", original, EINVAL);

  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  FileManager& manager = FileManager::defaultManager();
  // A trash folder of another user, or a link to somewhere else, is never written into.
  struct stat trashStatus {};
  if (::lstat(trash.c_str(), &trashStatus) != 0) {
    if (errno != ENOENT) fail("lstat", trash, errno);
    manager.createDirectory(trash, true);
    if (::lstat(trash.c_str(), &trashStatus) != 0) fail("lstat", trash, errno);
  }
  if (!S_ISDIR(trashStatus.st_mode) || trashStatus.st_uid != ::getuid()) fail("trash", trash, EPERM);
  manager.createDirectory(files, true);
  manager.createDirectory(info, true);

  // A rename across file systems would fail only after the information entry was written.
  if (::stat(files.c_str(), &trashStatus) != 0) fail("stat", files, errno);
  if (trashStatus.st_dev != status.st_dev) fail("trash", original, EXDEV);

  // A top directory's trash records the path below the top directory, so the file system can be
  // mounted elsewhere; the home trash records the absolute path.
  const std::string recorded = topdir ? original.lexically_relative(*topdir).string() : original.string();
  const std::string contents =
      "[Trash Info]\nPath=" + escapedPath(recorded) + "\nDeletionDate=" + deletionDate() + "\n";
  constexpr int attempts = 10000;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const std::string name = candidateName(original, attempt);
    const fs::path infoPath = info / (name + ".trashinfo");
    const fs::path destination = files / name;
    // The exclusive creation of the information entry reserves the name among trashers.
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail("open", infoPath, errno);
    }
    int code = 0;
    if (!writeWhole(fd, contents) || ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
      ::unlink(infoPath.c_str());
      fail("write", infoPath, code);
    }
    syncFolder(info);
    if (::renameat2(AT_FDCWD, original.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      code = errno;
      ::unlink(infoPath.c_str());
      // An orphaned entry of another program holds this name in "files": try the next one.
      if (code == EEXIST) continue;
      fail("rename", original, code);
    }
    syncFolder(files);
    syncFolder(original.parent_path());
    return destination;
  }
  fail("trash", original, EEXIST);
}

fs::path trashItem(const fs::path& item) {
  const fs::path original = fs::absolute(item).lexically_normal();
  struct stat status {};
  if (::lstat(original.c_str(), &status) != 0) fail("lstat", original, errno);
  const fs::path home = homeTrashDirectory();
  FileManager::defaultManager().createDirectory(home, true);
  struct stat homeStatus {};
  if (::stat(home.c_str(), &homeStatus) != 0) fail("stat", home, errno);
  if (homeStatus.st_dev == status.st_dev) return trashItemInto(original, home, std::nullopt);
  // An item on another file system goes to that file system's own trash, so it is moved, never copied.
  const fs::path topdir = topDirectory(original.parent_path());
  return trashItemInto(original, topDirectoryTrash(topdir), topdir);
}

}  // namespace Platform::Trash
