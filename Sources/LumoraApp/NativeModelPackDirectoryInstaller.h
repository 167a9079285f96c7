#pragma once
// The file-system engine behind every model pack installation: copies a listed set of files
// from a source folder into a fresh staging folder (checking type and size before and after,
// flushing every file), then promotes the staging folder into the pack folder, atomically over
// an existing pack (kept as a backup until the new one is in place) or by a plain move. The
// validating promotion rolls back to the previous pack when validation fails. Nothing is
// deleted that the installer did not create or move aside in the same operation; every
// leftover it fails to remove is named in a sentence.
//
// All operations block on file I/O and throw on failure. Callers must not run two
// installations into the same destination at once (a download holds its workspace lock).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "LumoraApp/NativeModelPackStore.h"
#include "LumoraCore/Error.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

// A primary failure and the sentences of the leftovers that could not be cleaned up after it.
// `what()` is the primary's sentence followed by each sentence on its own line.
class NativeModelPackOperationError : public LumoraCore::Error {
 public:
  NativeModelPackOperationError(std::exception_ptr primary, std::vector<std::string> cleanupFailures);
  const std::exception_ptr& primary() const { return primary_; }
  const std::vector<std::string>& cleanupFailures() const { return cleanupFailures_; }

 private:
  std::exception_ptr primary_;
  std::vector<std::string> cleanupFailures_;
};

struct NativeModelPackDirectoryInstaller {
  struct Entry {
    std::string path;  // relative to the pack, "/" between pieces
    std::uint64_t bytes = 0;
    bool operator==(const Entry&) const = default;
  };

  // A refusal worded for the pack kind; `what()` is exactly `message`.
  class InstallError : public LumoraCore::Error {
   public:
    explicit InstallError(std::string message) : Error(std::move(message)) {}
    bool operator==(const InstallError& other) const { return message() == other.message(); }
  };

  // The texts of one pack kind. `missingFile` and `sizeMismatch` get the entry's relative path,
  // `invalidDirectory` and `symbolicLink` the full path of the folder examined.
  struct Wording {
    std::function<std::string(const std::string&)> missingFile;
    std::function<std::string(const std::string&)> invalidDirectory;
    std::function<std::string(const std::string&)> symbolicLink;
    std::function<std::string(const std::string&)> sizeMismatch;
    std::string backupCleanup;

    static Wording goodHigh();
    static Wording editPack();
    static Wording nativeStore();
    static Wording video();
  };

  struct ValidatedPromotion {
    NativeModelPackResolution resolution;
    std::vector<std::string> cleanupFailures;
  };

  // (bytes copied so far, total bytes, relative path of the current entry); called after every chunk.
  using Progress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;
  using Validation = std::function<NativeModelPackResolution(const std::filesystem::path&)>;

  Wording wording;
  bool privateStaging = false;  // staging folders get permissions 0700
  Platform::FileManager* fileManager = &Platform::FileManager::defaultManager();

  // Creates `root` when missing, then the new, empty folder `root/name` (an existing item of
  // that name is an error). Throws `Platform::FileSystemError`.
  std::filesystem::path makeStagingDirectory(const std::string& name, const std::filesystem::path& root) const;

  // False when nothing is at `path`, true for a real folder; an `InstallError` with the
  // wording's `symbolicLink` or `invalidDirectory` text otherwise.
  bool directoryExists(const std::filesystem::path& path) const;

  // Copies each entry from `source` into `staging` in chunks of at most 8 MiB, refusing a
  // missing source file (`missingFile`), anything but a regular file of the listed size, a
  // short copy or a wrong result (`sizeMismatch`). Entry paths must be plain relative paths
  // (`NativeModelPackError::invalidInventory` otherwise, before anything is copied). Stops with
  // `LumoraCore::CancellationError` before an entry or a chunk once `stop` is requested.
  void copyEntries(const std::vector<Entry>& entries, const std::filesystem::path& source,
                   const std::filesystem::path& staging, const Progress& progress = {}, std::stop_token stop = {}) const;

  // Moves `staging` to `destination`, swapping atomically with an existing pack that is then
  // removed. Returns the backup clean-up sentence when the old pack could not be removed.
  std::vector<std::string> promote(const std::filesystem::path& staging, const std::filesystem::path& destination,
                                   std::stop_token stop = {}) const;

  // As `promote`, then validates the destination; when validation fails, the previous state is
  // restored (the rejected pack goes back to the staging path) and the validation's error is
  // thrown, or a `NativeModelPackOperationError` naming the failed rollback.
  ValidatedPromotion promote(const std::filesystem::path& staging, const std::filesystem::path& destination,
                             const Validation& validate, std::stop_token stop = {}) const;

  // Removes whatever is at `path`, if anything. Throws file-system errors.
  void removeItemIfPresent(const std::filesystem::path& path) const;
};

// Where a destination's staging folder is made: the "_staging" folder of the user's "Models"
// folder for packs directly inside it, else the destination's parent; either way on the same
// volume, so promotion is a rename.
std::filesystem::path stagingRoot(const std::filesystem::path& destination);

// Removes the staging folder after `primary` ended an installation; returns `primary`, or a
// `NativeModelPackOperationError` with "Staging cleanup failed at ..." when removal failed.
std::exception_ptr removeStagingAfterFailure(const std::filesystem::path& staging, std::exception_ptr primary,
                                             Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

// Copies the open regular file `source` into the new file `destination` in chunks of at most
// 8 MiB, flushes and closes it; returns the bytes copied. `onChunk` gets each chunk's size.
// Throws `FileItemError::cannotCreateFile`, `LumoraCore::CancellationError`, file-system errors,
// or a `NativeModelPackOperationError` with "Close failed at ..." when closing after a failure
// failed too.
std::uint64_t copyFileContents(int source, const std::filesystem::path& destination, std::stop_token stop,
                               const std::function<void(std::uint64_t)>& onChunk);

// A relative path of plain pieces: not empty, no leading "/", no "\", no control character, and
// no empty, "." or ".." piece.
bool isSafeRelativePath(std::string_view path);

}  // namespace Lumora
