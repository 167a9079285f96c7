#include "LumoraInference/FluxKlein4BCurrentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "LumoraCore/Error.h"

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
bool FluxKlein4BCurrentFiles::Stamp::isSymbolicLink() const { return S_ISLNK(mode); }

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

const FluxKlein4BCurrentFiles::MetadataReadMessages FluxKlein4BCurrentFiles::publisherMessages{
    "Open metadata", "", "", "Metadata must be a nonempty regular file at most16MiB: ", "",
    "Metadata changed while reading: ", "", true};

const FluxKlein4BCurrentFiles::MetadataReadMessages FluxKlein4BCurrentFiles::fastLaneMessages{
    "Open", "Inspect open", "Inspect read", "Model metadata must be a nonempty regular file, at most 16 MiB: ",
    "Model metadata ended before its declared bytes: ", "Model metadata changed while reading: ",
    "Expected regular model file: ", false};

namespace {

FluxKlein4BCurrentFiles::Stamp descriptorStamp(int fd, std::string_view word, const std::string& path) {
  if (word.empty()) return FluxKlein4BCurrentFiles::stamp(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwPosix(word, path, errno);
  return fromStat(st);
}

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

// Reads at most `limit` bytes, in pieces of at most `piece` bytes (0: no cap), until end of file.
std::string readBounded(int fd, std::size_t limit, std::size_t pieceCap, const std::string& name,
                        const std::stop_token* stop) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    if (stop != nullptr) checkStop(*stop);
    std::size_t piece = limit - filled;
    if (pieceCap != 0) piece = std::min(piece, pieceCap);
    const ssize_t n = ::read(fd, bytes.data() + filled, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwPosix("Read metadata", name, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

FluxKlein4BCurrentFiles::StampedMetadata readOnDescriptor(int fd, const std::string& name,
                                                          const FluxKlein4BCurrentFiles::MetadataReadMessages& m,
                                                          const std::stop_token& stop) {
  using Files = FluxKlein4BCurrentFiles;
  const Files::Stamp before = descriptorStamp(fd, m.inspectOpen, name);
  if (!before.isRegularFile() || before.size < 1 || before.size > Files::maximumMetadataBytes) {
    throw FluxKlein4BWeightError(std::string(m.notSmallRegular) + name);
  }
  checkStop(stop);
  // One byte beyond the size is asked for, so a file that grew is seen without reading it whole.
  std::string bytes = readBounded(fd, static_cast<std::size_t>(before.size) + 1, 1 << 20, name,
                                  m.cancelBetweenPieces ? &stop : nullptr);
  if (bytes.empty() && !m.endedEarly.empty()) throw FluxKlein4BWeightError(std::string(m.endedEarly) + name);
  const Files::Stamp after = descriptorStamp(fd, m.inspectRead, name);
  bool same = after == before;
  if (same) {
    const Files::Stamp byPath = Files::stamp(std::filesystem::path(name));
    if (!m.pathNotRegular.empty() && !byPath.isRegularFile()) {
      throw FluxKlein4BWeightError(std::string(m.pathNotRegular) + name);
    }
    same = byPath == before;
  }
  if (!same || static_cast<std::int64_t>(bytes.size()) != before.size) {
    throw FluxKlein4BWeightError(std::string(m.changed) + name);
  }
  checkStop(stop);
  return {std::move(bytes), before};
}

}  // namespace

FluxKlein4BCurrentFiles::StampedMetadata FluxKlein4BCurrentFiles::readStampedMetadata(
    const std::filesystem::path& path, const MetadataReadMessages& messages, std::stop_token stop) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throwPosix(messages.open, name, errno);
  StampedMetadata read;
  try {
    read = readOnDescriptor(fd, name, messages, stop);
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwPosix("Close", name, errno);
  return read;
}

std::string FluxKlein4BCurrentFiles::readMetadata(const std::filesystem::path& path, std::stop_token stop) {
  return readStampedMetadata(path, publisherMessages, stop).bytes;
}

std::string FluxKlein4BCurrentFiles::readMetadata(int descriptor, const std::filesystem::path& path,
                                                  std::stop_token stop) {
  return readOnDescriptor(descriptor, path.string(), publisherMessages, stop).bytes;
}

int FluxKlein4BCurrentFiles::openDirectory(int directory, std::string_view name, const Stamp& expected) {
  const std::string entry(name);
  if (!expected.isDirectory() || !stamp(directory, entry).sameIdentity(expected)) {
    throw FluxKlein4BWeightError("Directory entry changed before opening: " + entry);
  }
  const int fd = ::openat(directory, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwPosix("Open directory", entry, errno);
  try {
    if (!stamp(fd).sameIdentity(expected) || !stamp(directory, entry).sameIdentity(expected)) {
      throw FluxKlein4BWeightError("Directory entry changed while opening: " + entry);
    }
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, entry);
  }
  return fd;
}

void FluxKlein4BCurrentFiles::writeMetadata(std::string_view bytes, int directory, std::string_view name,
                                            std::stop_token stop) {
  const std::string entry(name);
  const int fd = ::openat(directory, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwPosix("Create metadata", entry, errno);
  try {
    checkStop(stop);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwPosix("Write metadata", entry, errno);
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throwPosix("Sync metadata", entry, errno);
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, entry);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwPosix("Close", entry, errno);
}

void FluxKlein4BCurrentFiles::verifyMetadata(std::string_view expected, int directory, std::string_view name,
                                             std::stop_token stop) {
  const std::string entry(name);
  const Stamp first = stamp(directory, entry);
  const int fd = ::openat(directory, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwPosix("Open staged metadata", entry, errno);
  try {
    if (!first.isRegularFile() || first.size != static_cast<std::int64_t>(expected.size()) || stamp(fd) != first) {
      throw FluxKlein4BWeightError("Staged metadata identity differs: " + entry);
    }
    const std::string bytes = readBounded(fd, expected.size() + 1, 0, entry, &stop);
    if (bytes != expected || stamp(fd) != first || stamp(directory, entry) != first) {
      throw FluxKlein4BWeightError("Staged metadata bytes or entry changed: " + entry);
    }
  } catch (const FluxKlein4BWeightError& error) {
    throw closeAfterFailure(fd, error, entry);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwPosix("Close", entry, errno);
}

void FluxKlein4BCurrentFiles::verifyLink(std::string_view target, int directory, std::string_view name) {
  const std::string entry(name);
  const Stamp first = stamp(directory, entry);
  if (!first.isSymbolicLink()) throw FluxKlein4BWeightError("Expected staged symlink: " + entry);
  // One byte more than expected, so a longer text that begins with the target is seen.
  std::string buffer(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(directory, entry.c_str(), buffer.data(), buffer.size());
  if (n != static_cast<ssize_t>(target.size()) || std::string_view(buffer.data(), target.size()) != target ||
      stamp(directory, entry) != first) {
    throw FluxKlein4BWeightError("Staged current link differs: " + entry);
  }
}

}  // namespace LumoraInference
