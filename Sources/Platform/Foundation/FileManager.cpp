#include "Platform/Foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/Trash.h"
#include "Platform/Foundation/UUID.h"

namespace Platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* operation, const fs::path& path, int code) {
  throw FileSystemError(operation, path.string(), code);
}

// Closes on every path out; a close error after a successful copy is reported by the caller.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and returns the `errno` of a failed close, or 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

void makeOneDirectory(const fs::path& path, bool existingIsFine) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int code = errno;
  if (code == EEXIST && existingIsFine) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  }
  fail("mkdir", path, code);
}

void copyContents(int from, int to, const fs::path& source, const fs::path& destination) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", source, errno);
    }
    if (got == 0) return;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      ssize_t put = ::write(to, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        fail("write", destination, errno);
      }
      written += static_cast<std::size_t>(put);
    }
  }
}

// Makes a finished rename durable. Some file systems refuse fsync on folders; the rename has
// happened either way, so that is not reported.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::fileExists(const fs::path& path, bool* isDirectory) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(status.st_mode);
  return true;
}

void FileManager::createDirectory(const fs::path& path, bool withIntermediateDirectories) {
  if (!withIntermediateDirectories) {
    makeOneDirectory(path, false);
    return;
  }
  fs::path partial;
  for (const auto& piece : path.lexically_normal()) {
    if (piece.empty()) continue;
    partial /= piece;
    if (piece == "/" || piece == "." || piece == "..") continue;
    makeOneDirectory(partial, true);
  }
}

void FileManager::copyItem(const fs::path& source, const fs::path& destination) {
  // Non-blocking open so a named pipe cannot stall the copy; it is refused below.
  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (from.get() < 0) fail("open", source, errno);
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) fail("stat", source, errno);
  if (!S_ISREG(status.st_mode)) fail("copy", source, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);

  FileDescriptor to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (to.get() < 0) fail("open", destination, errno);
  try {
    copyContents(from.get(), to.get(), source, destination);
    if (int code = to.close(); code != 0) fail("close", destination, code);
  } catch (...) {
    ::unlink(destination.c_str());
    throw;
  }
}

void FileManager::removeItem(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) fail("remove", path, errno);
  // remove_all never follows symbolic links: a link is removed, its target stays.
  std::error_code error;
  fs::remove_all(path, error);
  if (error) fail("remove", path, error.value());
}

ItemAttributes FileManager::attributesOfItem(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) fail("lstat", path, errno);
  ItemAttributes attributes;
  if (S_ISREG(status.st_mode)) {
    attributes.type = FileType::regular;
  } else if (S_ISDIR(status.st_mode)) {
    attributes.type = FileType::directory;
  } else if (S_ISLNK(status.st_mode)) {
    attributes.type = FileType::symbolicLink;
  }
  attributes.size = static_cast<std::uint64_t>(status.st_size);
  return attributes;
}

std::string FileManager::contentsOfFile(const fs::path& path) {
  // Non-blocking open so a named pipe cannot stall the read; it is refused below.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) fail("open", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("stat", path, errno);
  if (!S_ISREG(status.st_mode)) fail("read", path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  std::string contents;
  contents.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", path, errno);
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

void FileManager::writeAtomically(const fs::path& path, std::string_view bytes) {
  // Appended piece by piece: GCC 12 misreports `"." + string` as an overlapping copy.
  std::string name = ".";
  name += path.filename().string();
  name += ".";
  name += UUID::random().uuidString();
  name += ".partial";
  const fs::path staging = path.parent_path() / name;
  FileDescriptor file(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (file.get() < 0) fail("open", staging, errno);
  try {
    writeAll(file.get(), bytes, staging);
    if (::fsync(file.get()) != 0) fail("fsync", staging, errno);
    if (int code = file.close(); code != 0) fail("close", staging, code);
    if (::rename(staging.c_str(), path.c_str()) != 0) fail("rename", path, errno);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
  syncFolder(path.parent_path());
}

void FileManager::moveItem(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    fail("rename", source, errno);
  }
  syncFolder(destination.parent_path());
  syncFolder(source.parent_path());
}

std::optional<fs::path> FileManager::trashItem(const fs::path& path) { return Trash::trashItem(path); }

}  // namespace Platform
