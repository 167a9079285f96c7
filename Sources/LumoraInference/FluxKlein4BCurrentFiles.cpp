#include "LumoraInference/FluxKlein4BCurrentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace LumoraInference {

namespace {

FluxKlein4BCurrentFiles::Stamp fromStat(const struct stat& st) {
  FluxKlein4BCurrentFiles::Stamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modifiedSeconds = st.st_mtim.tv_sec;
  s.modifiedNanos = st.st_mtim.tv_nsec;
  s.changedSeconds = st.st_ctim.tv_sec;
  s.changedNanos = st.st_ctim.tv_nsec;
  return s;
}

[[noreturn]] void throwPosix(std::string_view operation, std::string_view path, int code) {
  throw FluxKlein4BWeightError(FluxKlein4BCurrentFiles::posixFailureMessage(operation, path, code));
}

}  // namespace

bool FluxKlein4BCurrentFiles::Stamp::isDirectory() const { return S_ISDIR(mode); }
bool FluxKlein4BCurrentFiles::Stamp::isRegularFile() const { return S_ISREG(mode); }

std::string FluxKlein4BCurrentFiles::posixFailureMessage(std::string_view operation, std::string_view path,
                                                         int code) {
  return std::string(operation) + " " + std::string(path) + ": " + std::strerror(code) + " (" +
         std::to_string(code) + ")";
}

FluxKlein4BCurrentFiles::Stamp FluxKlein4BCurrentFiles::stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwPosix("Inspect", path.string(), errno);
  return fromStat(st);
}

FluxKlein4BCurrentFiles::Stamp FluxKlein4BCurrentFiles::stamp(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) throwPosix("Inspect descriptor", std::to_string(descriptor), errno);
  return fromStat(st);
}

FluxKlein4BCurrentFiles::Stamp FluxKlein4BCurrentFiles::stamp(int directory, std::string_view name) {
  struct stat st {};
  const std::string entry(name);
  if (::fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwPosix("Inspect entry", entry, errno);
  return fromStat(st);
}

FluxKlein4BCurrentFiles::Stamp FluxKlein4BCurrentFiles::nonemptyRegularStamp(const std::filesystem::path& path) {
  Stamp s = stamp(path);
  if (!s.isRegularFile() || s.size < 1) {
    throw FluxKlein4BWeightError("Expected nonempty regular source: " + path.string());
  }
  return s;
}

std::filesystem::path FluxKlein4BCurrentFiles::resolvedURL(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) throwPosix("Resolve", path.string(), errno);
  return std::filesystem::path(buffer);
}

int FluxKlein4BCurrentFiles::openRealDirectory(const std::filesystem::path& path) {
  const Stamp first = stamp(path);
  if (!first.isDirectory()) throw FluxKlein4BWeightError("Expected real directory, never a symlink: " + path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwPosix("Open directory", path.string(), errno);
  try {
    const Stamp opened = stamp(fd);
    const Stamp again = stamp(path);
    auto same = [&](const Stamp& s) {
      return s.device == first.device && s.inode == first.inode && s.mode == first.mode;
    };
    if (!same(opened) || !same(again)) {
      throw FluxKlein4BWeightError("Directory changed while opening: " + path.string());
    }
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, path.string());
  }
  return fd;
}

void FluxKlein4BCurrentFiles::requireAbsent(int directory, std::string_view name) {
  struct stat st {};
  const std::string entry(name);
  if (::fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw FluxKlein4BWeightError("First current publication refuses an existing entry, including a dangling link: " +
                                 entry);
  }
  if (errno != ENOENT) throwPosix("Inspect destination", entry, errno);
}

FluxKlein4BWeightError FluxKlein4BCurrentFiles::closeAfterFailure(int descriptor, const FluxKlein4BWeightError& error,
                                                                  std::string_view path) {
  if (::close(descriptor) == 0) return error;
  const int code = errno;
  return FluxKlein4BWeightError(error.reason() + "; closing " + std::string(path) + " also failed: " +
                                std::strerror(code));
}

std::string FluxKlein4BCurrentFiles::readMetadata(const std::filesystem::path& path, std::stop_token stop) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throwPosix("Open metadata", name, errno);
  std::string bytes;
  try {
    const Stamp before = stamp(fd);
    if (!before.isRegularFile() || before.size < 1 || before.size > maximumMetadataBytes) {
      throw FluxKlein4BWeightError("Metadata must be a nonempty regular file at most16MiB: " + name);
    }
    const std::size_t limit = static_cast<std::size_t>(before.size) + 1;
    bytes.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
      if (stop.stop_requested()) throw LumoraCore::CancellationError();
      const std::size_t piece = std::min<std::size_t>(limit - filled, 1 << 20);
      const ssize_t n = ::read(fd, bytes.data() + filled, piece);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwPosix("Read metadata", name, errno);
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (stop.stop_requested()) throw LumoraCore::CancellationError();
    bytes.resize(filled);
    if (static_cast<std::int64_t>(filled) != before.size || stamp(fd) != before || stamp(path) != before) {
      throw FluxKlein4BWeightError("Metadata changed while reading: " + name);
    }
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwPosix("Close", name, errno);
  return bytes;
}

}  // namespace LumoraInference
