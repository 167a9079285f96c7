#include "LumoraDomain/GoodHighPackAdmission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraDomain/GoodHighPackError.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain::GoodHighPackAdmission {

namespace fs = std::filesystem;

namespace {

const std::string manifestName(GoodHighPackManifest::fileName);

void checkCancelled(const std::function<bool()>& isCancelled) {
  if (isCancelled && isCancelled()) throw LumoraCore::CancellationError();
}

struct stat linkStatus(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw Platform::FileSystemError("lstat", path.string(), errno);
  return status;
}

// Opens a pack file for reading without following a final symbolic link (the file may have been
// swapped for one since it was inspected) and without blocking on a swapped-in pipe. `relative`
// names the file in pack errors.
int openPackFile(const fs::path& path, const std::string& relative) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) return fd;
  int code = errno;
  if (code == ELOOP) throw GoodHighPackError::symbolicLink(relative);
  throw Platform::FileSystemError("open", path.string(), code);
}

// Reads at most `limit` bytes; stops early at the end of the file. Returns false on a read error
// and leaves its `errno` in `error`.
bool readUpTo(int fd, std::size_t limit, std::string& out, int& error) {
  out.clear();
  std::array<char, 65536> buffer{};
  while (out.size() < limit) {
    std::size_t want = std::min(buffer.size(), limit - out.size());
    ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return true;
}

std::string readManifestBytes(const fs::path& path) {
  int fd = openPackFile(path, manifestName);
  std::string bytes;
  int readError = 0;
  bool notRegular = false;
  struct stat status {};
  bool read = false;
  if (::fstat(fd, &status) != 0) {
    readError = errno;
  } else if (!S_ISREG(status.st_mode)) {
    notRegular = true;
  } else {
    // One byte over the cap tells a file that grew past it from one that fits exactly.
    read = readUpTo(fd, GoodHighPackManifest::maximumManifestBytes + 1, bytes, readError);
  }
  int closeResult = ::close(fd);
  int closeError = errno;
  if (notRegular) throw GoodHighPackError::invalidInventory(manifestName);
  if (!read) throw Platform::FileSystemError("read", path.string(), readError);
  if (closeResult != 0) throw Platform::FileSystemError("close", path.string(), closeError);
  if (bytes.empty() || bytes.size() > GoodHighPackManifest::maximumManifestBytes) {
    throw GoodHighPackError::invalidInventory(manifestName);
  }
  return bytes;
}

// The folder's own entry: a trailing "/" or "/." would make lstat report a linked folder's target
// instead of the link itself.
fs::path entryItself(const fs::path& directory) {
  std::string text = directory.string();
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      return text;
    }
  }
}

std::vector<std::string> standardComponents(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& piece : path.lexically_normal()) {
    if (!piece.empty()) out.push_back(piece.string());
  }
  return out;
}

std::set<std::string> enumeratePack(const fs::path& directory, const std::function<bool()>& isCancelled) {
  std::error_code startError;
  fs::recursive_directory_iterator walk(directory, fs::directory_options::none, startError);
  if (startError) throw Platform::FileSystemError("opendir", directory.string(), startError.value());

  const std::vector<std::string> root = standardComponents(directory);
  std::set<std::string> found;
  std::error_code heldError;
  fs::path heldPath;
  for (; walk != fs::recursive_directory_iterator(); ) {
    checkCancelled(isCancelled);
    const fs::path entryPath = walk->path();
    const struct stat status = linkStatus(entryPath);

    const std::vector<std::string> pieces = standardComponents(entryPath);
    if (pieces.size() <= root.size() || !std::equal(root.begin(), root.end(), pieces.begin())) {
      throw GoodHighPackError::invalidInventory(entryPath.string());
    }
    std::string relative;
    for (std::size_t i = root.size(); i < pieces.size(); ++i) {
      if (!relative.empty()) relative += '/';
      relative += pieces[i];
    }

    if (S_ISLNK(status.st_mode)) throw GoodHighPackError::symbolicLink(relative);
    if (S_ISREG(status.st_mode)) {
      found.insert(relative);
    } else if (!S_ISDIR(status.st_mode)) {
      throw GoodHighPackError::invalidInventory(relative);
    }

    walk.increment(heldError);
    if (heldError) {
      heldPath = entryPath;
      break;
    }
  }
  if (heldError) throw Platform::FileSystemError("readdir", heldPath.string(), heldError.value());
  checkCancelled(isCancelled);
  return found;
}

struct NativeHeader {
  const GoodHighPackManifest::Component* component;
  std::string_view magic;
  std::string_view name;
  std::uint32_t version;
};

void checkNativeHeader(const fs::path& directory, const NativeHeader& header) {
  const fs::path path = directory / header.component->path;
  int fd = openPackFile(path, header.component->path);

  std::string bytes;
  int readError = 0;
  std::optional<GoodHighPackError> failure;
  if (!readUpTo(fd, 12, bytes, readError) || bytes.size() < 12 ||
      std::string_view(bytes).substr(0, 8) != header.magic) {
    failure = GoodHighPackError::componentMismatch("native " + std::string(header.name) + " header");
  } else {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t version = static_cast<std::uint32_t>(b[8]) | static_cast<std::uint32_t>(b[9]) << 8 |
                                  static_cast<std::uint32_t>(b[10]) << 16 | static_cast<std::uint32_t>(b[11]) << 24;
    if (version != header.version) {
      failure = GoodHighPackError::componentMismatch("native " + std::string(header.name) + " precision version");
    }
  }

  if (::close(fd) != 0) {
    int closeError = errno;
    if (failure) {
      throw GoodHighPackReadError(*failure, "Close failed at " + path.string() + ": " + Platform::describeErrno(closeError));
    }
    throw Platform::FileSystemError("close", path.string(), closeError);
  }
  if (failure) throw *failure;
}

}  // namespace

ManifestContents readManifest(const fs::path& directory) {
  const struct stat folder = linkStatus(entryItself(directory));
  if (S_ISLNK(folder.st_mode) || !S_ISDIR(folder.st_mode)) {
    throw GoodHighPackError::invalidInventory(directory.string());
  }

  const fs::path manifestPath = directory / manifestName;
  const struct stat manifest = linkStatus(manifestPath);
  if (S_ISLNK(manifest.st_mode)) throw GoodHighPackError::symbolicLink(manifestName);
  if (!S_ISREG(manifest.st_mode) || manifest.st_size < 1 ||
      static_cast<std::uint64_t>(manifest.st_size) > GoodHighPackManifest::maximumManifestBytes) {
    throw GoodHighPackError::invalidInventory(manifestName);
  }

  ManifestContents contents;
  contents.bytes = readManifestBytes(manifestPath);
  contents.manifest = Platform::Json::decode<GoodHighPackManifest>(Platform::Json::parse(contents.bytes));
  contents.manifest.validate();
  return contents;
}

GoodHighPackIdentity admit(const fs::path& directory, const std::optional<std::string>& expectedManifest,
                           const std::function<bool()>& isCancelled) {
  checkCancelled(isCancelled);
  ManifestContents contents = readManifest(directory);
  const GoodHighPackManifest& manifest = contents.manifest;
  if (expectedManifest && *expectedManifest != contents.bytes) throw GoodHighPackError::manifestSnapshotMismatch();

  // Paths are file names on disk, which compare as bytes.
  std::set<std::string> expected{manifestName};
  for (const auto& file : manifest.files) expected.insert(file.path);
  const std::set<std::string> actual = enumeratePack(directory, isCancelled);

  // Both sets are ordered, so the first one found is the first in sorted order.
  for (const auto& path : actual) {
    if (expected.count(path) != 0) continue;
    if (fs::path(path).filename() == ".DS_Store") continue;
    throw GoodHighPackError::unexpectedFile(path);
  }
  for (const auto& path : expected) {
    if (actual.count(path) == 0) throw GoodHighPackError::missingFile(path);
  }

  for (const auto& file : manifest.files) {
    checkCancelled(isCancelled);
    const struct stat status = linkStatus(directory / file.path);
    if (S_ISLNK(status.st_mode)) throw GoodHighPackError::symbolicLink(file.path);
    if (!S_ISREG(status.st_mode)) throw GoodHighPackError::missingFile(file.path);
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != file.bytes) {
      throw GoodHighPackError::fileSizeMismatch(file.path);
    }
  }

  checkCancelled(isCancelled);
  auto ditVersion = ditPackVersion(manifest.precision);
  auto vaeVersion = vaePackVersion(manifest.precision);
  if (manifest.precision != GoodHighPrecision::int8ConvRotBF16 && ditVersion && vaeVersion) {
    checkNativeHeader(directory, {&manifest.components.transformer, "LUDITPK1", "DiT", *ditVersion});
    checkNativeHeader(directory, {&manifest.components.vae, "LUVAEPK1", "VAE", *vaeVersion});
  }
  checkCancelled(isCancelled);
  return GoodHighPackIdentity{manifest.precision};
}

}  // namespace LumoraDomain::GoodHighPackAdmission
