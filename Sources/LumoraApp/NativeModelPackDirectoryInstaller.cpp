#include "LumoraApp/NativeModelPackDirectoryInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraApp/NativeModelPackError.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UUID.h"

namespace Lumora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunkBytes = 8 * 1024 * 1024;

std::string describeAll(const std::exception_ptr& primary, const std::vector<std::string>& cleanupFailures) {
  std::string text = userFacingMessage(primary);
  for (const auto& sentence : cleanupFailures) text += "\n" + sentence;
  return text;
}

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

// Pieces separated by "/", none empty, "." or "..", and no NUL: the path stays below its folder.
bool isPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Flushes each folder; used after renames so the new entries survive a crash.
void synchronizeFolders(std::initializer_list<fs::path> folders) {
  std::set<fs::path> done;
  for (const auto& folder : folders) {
    if (done.insert(folder).second) synchronizeDirectory(folder);
  }
}

std::string backupName(std::string_view prefix) { return std::string(prefix) + Platform::UUID::random().uuidString(); }

}  // namespace

NativeModelPackOperationError::NativeModelPackOperationError(std::exception_ptr primary, std::vector<std::string> cleanupFailures)
    : Error(describeAll(primary, cleanupFailures)),
      primary_(std::move(primary)),
      cleanupFailures_(std::move(cleanupFailures)) {}

using Wording = NativeModelPackDirectoryInstaller::Wording;

Wording Wording::goodHigh() {
  auto invalid = [](const std::string& path) { return "The Good and High pack directory is invalid: " + path + "."; };
  return {[](const std::string& path) { return "The Good and High pack is missing " + path + "."; }, invalid, invalid,
          [](const std::string& path) { return "The file " + path + " has an unexpected type or size."; },
          "Backup cleanup failed at"};
}

Wording Wording::editPack() {
  auto invalid = [](const std::string& path) { return "The Fast pack directory is invalid: " + path + "."; };
  return {[](const std::string& path) { return "The Fast model pack is missing " + path + "."; }, invalid, invalid,
          [](const std::string& path) { return "The file " + path + " has an unexpected type or size."; },
          "Installed; backup cleanup failed at"};
}

Wording Wording::nativeStore() {
  return {[](const std::string& path) { return "The model pack is missing " + path + "."; },
          [](const std::string&) { return std::string("The model pack inventory is invalid."); },
          [](const std::string& path) { return "The model pack contains a symbolic link at " + path + "."; },
          [](const std::string& path) { return "The model pack has an invalid size for " + path + "."; },
          "Backup cleanup failed at"};
}

Wording Wording::video() {
  auto missing = [](const std::string& path) { return "Video source member or size mismatch: " + path; };
  auto invalid = [](const std::string&) { return std::string("The video destination is not a directory."); };
  return {missing, invalid, invalid, missing, "Installed the video pack; cleanup failed:"};
}

fs::path stagingRoot(const fs::path& destination) {
  const fs::path parent = standardized(destination).parent_path();
  if (parent == standardized(MacModelLibrary::libraryRoot())) return parent / "_staging";
  return parent;
}

fs::path NativeModelPackDirectoryInstaller::makeStagingDirectory(const std::string& name, const fs::path& root) const {
  fileManager->createDirectory(root, true);
  const fs::path staging = root / name;
  if (::mkdir(staging.c_str(), privateStaging ? 0700 : 0777) != 0) {
    throw Platform::FileSystemError("mkdir", staging.string(), errno);
  }
  if (privateStaging && ::chmod(staging.c_str(), 0700) != 0) throw Platform::FileSystemError("chmod", staging.string(), errno);
  return staging;
}

bool NativeModelPackDirectoryInstaller::directoryExists(const fs::path& path) const {
  auto attributes = itemAttributesIfPresent(path);
  if (!attributes) return false;
  if (attributes->type == ItemType::directory) return true;
  if (attributes->type == ItemType::symbolicLink) throw InstallError(wording.symbolicLink(path.string()));
  throw InstallError(wording.invalidDirectory(path.string()));
}

std::uint64_t copyFileContents(int source, const fs::path& destination, std::stop_token stop,
                               const std::function<void(std::uint64_t)>& onChunk) {
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) throw FileItemError(FileItemError::Kind::cannotCreateFile, destination.string());
  std::uint64_t count = 0;
  try {
    std::vector<char> buffer(chunkBytes);
    for (;;) {
      checkCancellation(stop);
      ssize_t got = ::read(source, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw Platform::FileSystemError("read", destination.string(), errno);
      }
      if (got == 0) break;
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(got)) {
        ssize_t put = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
        if (put < 0) {
          if (errno == EINTR) continue;
          throw Platform::FileSystemError("write", destination.string(), errno);
        }
        written += static_cast<std::size_t>(put);
      }
      count += static_cast<std::uint64_t>(got);
      if (onChunk) onChunk(static_cast<std::uint64_t>(got));
    }
    if (::fsync(out.get()) != 0) throw Platform::FileSystemError("fsync", destination.string(), errno);
  } catch (...) {
    std::exception_ptr first = std::current_exception();
    if (int code = out.close(); code != 0) {
      throw NativeModelPackOperationError(
          first, {"Close failed at " + destination.string() + ": " + Platform::FileSystemError("close", destination.string(), code).what()});
    }
    throw;
  }
  if (int code = out.close(); code != 0) throw Platform::FileSystemError("close", destination.string(), code);
  return count;
}

void NativeModelPackDirectoryInstaller::copyEntries(const std::vector<Entry>& entries, const fs::path& source,
                                                    const fs::path& staging, const Progress& progress,
                                                    std::stop_token stop) const {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (!isPlainRelativePath(entry.path)) throw NativeModelPackError::invalidInventory();
    // A list whose sizes do not fit 64 bits cannot be a real pack; refuse it before copying.
    if (__builtin_add_overflow(total, entry.bytes, &total)) throw InstallError(wording.sizeMismatch(entry.path));
  }
  std::uint64_t copied = 0;
  std::set<fs::path> folders{staging};
  for (const auto& entry : entries) {
    checkCancellation(stop);
    const fs::path from = source / entry.path;
    // Checked through the descriptor that is then read, never by path first.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in.valid()) {
      if (errno == ENOENT) throw InstallError(wording.missingFile(entry.path));
      if (errno == ELOOP) throw InstallError(wording.sizeMismatch(entry.path));
      throw Platform::FileSystemError("open", from.string(), errno);
    }
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) throw Platform::FileSystemError("fstat", from.string(), errno);
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != entry.bytes) {
      throw InstallError(wording.sizeMismatch(entry.path));
    }
    const fs::path to = staging / entry.path;
    fileManager->createDirectory(to.parent_path(), true);
    for (fs::path folder = to.parent_path(); folder != staging && folder.has_relative_path(); folder = folder.parent_path()) {
      folders.insert(folder);
    }
    std::uint64_t count = 0;
    std::exception_ptr failure;
    try {
      count = copyFileContents(in.get(), to, stop, [&](std::uint64_t chunk) {
        copied += chunk;
        if (progress) progress(copied, total, entry.path);
      });
    } catch (...) {
      failure = std::current_exception();
    }
    const int closeCode = in.close();
    if (failure && closeCode != 0) {
      throw NativeModelPackOperationError(
          failure, {"Close failed at " + from.string() + ": " + Platform::FileSystemError("close", from.string(), closeCode).what()});
    }
    if (failure) std::rethrow_exception(failure);
    if (closeCode != 0) throw Platform::FileSystemError("close", from.string(), closeCode);
    if (count != entry.bytes) throw InstallError(wording.sizeMismatch(entry.path));
    auto written = itemAttributesIfPresent(to);
    if (!written || written->type != ItemType::regular || written->size != entry.bytes) {
      throw InstallError(wording.sizeMismatch(entry.path));
    }
  }
  for (const auto& folder : folders) synchronizeDirectory(folder);
}

namespace {

struct Placement {
  bool replaced = false;
  fs::path backup;
};

}  // namespace

static Placement place(const NativeModelPackDirectoryInstaller& installer, const fs::path& staging, const fs::path& destination,
                       const std::stop_token& stop) {
  checkCancellation(stop);
  const fs::path parent = destination.parent_path();
  if (!installer.directoryExists(destination)) {
    installer.fileManager->createDirectory(parent, true);
    renameExclusively(staging, destination);
    synchronizeFolders({parent, staging.parent_path()});
    return {};
  }
  const fs::path backup = parent / backupName(".replaced-");
  if (itemAttributesIfPresent(backup)) throw FileItemError(FileItemError::Kind::itemExists, backup.string());
  // The exchange keeps a complete pack at the destination at every moment; the previous pack
  // comes out at the staging path and then moves to its backup name.
  try {
    exchangeItems(staging, destination);
  } catch (...) {
    std::exception_ptr replacement = std::current_exception();
    if (itemAttributesIfPresent(backup)) {
      throw NativeModelPackOperationError(replacement, {"Replacement backup retained at " + backup.string() + "."});
    }
    throw;
  }
  try {
    renameExclusively(staging, backup);
  } catch (...) {
    std::exception_ptr replacement = std::current_exception();
    try {
      exchangeItems(staging, destination);
    } catch (...) {
      throw NativeModelPackOperationError(replacement, {"Replacement backup retained at " + staging.string() + "."});
    }
    throw;
  }
  synchronizeFolders({parent, staging.parent_path()});
  return {true, backup};
}

static std::vector<std::string> removeBackup(const NativeModelPackDirectoryInstaller& installer, const Placement& placement) {
  if (!placement.replaced) return {};
  try {
    installer.fileManager->removeItem(placement.backup);
  } catch (const std::exception& error) {
    return {installer.wording.backupCleanup + " " + placement.backup.string() + ": " + error.what()};
  }
  return {};
}

std::vector<std::string> NativeModelPackDirectoryInstaller::promote(const fs::path& staging, const fs::path& destination,
                                                                    std::stop_token stop) const {
  return removeBackup(*this, place(*this, staging, destination, stop));
}

NativeModelPackDirectoryInstaller::ValidatedPromotion NativeModelPackDirectoryInstaller::promote(
    const fs::path& staging, const fs::path& destination, const Validation& validate, std::stop_token stop) const {
  const Placement placement = place(*this, staging, destination, stop);
  const fs::path parent = destination.parent_path();
  std::exception_ptr rejection;
  try {
    NativeModelPackResolution resolution = validate(destination);
    return {std::move(resolution), removeBackup(*this, placement)};
  } catch (...) {
    rejection = std::current_exception();
  }
  const std::string backupText = placement.replaced ? placement.backup.string() : std::string("none");
  try {
    if (!placement.replaced) {
      renameExclusively(destination, staging);
    } else {
      const fs::path rejected = parent / backupName(".rejected-");
      if (itemAttributesIfPresent(rejected)) throw FileItemError(FileItemError::Kind::itemExists, rejected.string());
      exchangeItems(placement.backup, destination);
      renameExclusively(placement.backup, rejected);
      renameExclusively(rejected, staging);
    }
    synchronizeFolders({parent, staging.parent_path()});
  } catch (const std::exception& error) {
    throw NativeModelPackOperationError(rejection, {"Rollback failed for " + destination.string() + ", staging " +
                                                    staging.string() + ", backup " + backupText + ": " + error.what()});
  }
  std::rethrow_exception(rejection);
}

void NativeModelPackDirectoryInstaller::removeItemIfPresent(const fs::path& path) const {
  if (itemAttributesIfPresent(path)) fileManager->removeItem(path);
}

std::exception_ptr removeStagingAfterFailure(const fs::path& staging, std::exception_ptr primary,
                                             Platform::FileManager& fileManager) {
  try {
    if (itemAttributesIfPresent(staging)) fileManager.removeItem(staging);
  } catch (const std::exception& error) {
    return std::make_exception_ptr(
        NativeModelPackOperationError(primary, {"Staging cleanup failed at " + staging.string() + ": " + error.what()}));
  }
  return primary;
}

bool isSafeRelativePath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || containsControlCharacter(path)) return false;
  return isPlainRelativePath(path);
}

}  // namespace Lumora
