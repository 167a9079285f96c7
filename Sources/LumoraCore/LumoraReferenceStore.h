#pragma once
// Private staging of the reference pictures a user picks. A picked picture is first copied into
// a selection folder of its own ("selection-<id>/reference.<ext>"); when a request runs, its
// selections are copied again, numbered in order, into a folder of that request
// ("request-<id>/reference-<n>.<ext>"), owned by a lease that removes it once.
//
// All file work goes through the `Platform::FileManager` the store is given; the store keeps
// no state beyond its root. Removal never follows a symbolic link: a link is removed, its
// target stays.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraCore/LumoraClosedRange.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UUID.h"

namespace LumoraCore {

// One staged selection; `id` also names its folder.
struct LumoraReferenceImage {
  Platform::UUID id;
  std::filesystem::path stagedURL;
  std::string sourceName;  // the last path component of the picked file

  bool operator==(const LumoraReferenceImage&) const = default;
};

// The staged copies of one request. Holders share it; dropping the last holder removes nothing,
// only `cleanUp` does, and only the first call of it.
class LumoraReferenceLease {
 public:
  LumoraReferenceLease(Platform::UUID requestID, std::filesystem::path directoryURL,
                       std::vector<std::filesystem::path> urls);
  LumoraReferenceLease(const LumoraReferenceLease&) = delete;
  LumoraReferenceLease& operator=(const LumoraReferenceLease&) = delete;

  const Platform::UUID& requestID() const { return requestID_; }
  const std::filesystem::path& directoryURL() const { return directoryURL_; }
  // The copies, in the order the references were given.
  const std::vector<std::filesystem::path>& urls() const { return urls_; }

  // Removes the request folder with everything in it. Safe from several threads: only the first
  // call removes; a failed removal is ignored and not retried.
  void cleanUp(Platform::FileManager& fileManager) noexcept;

 private:
  Platform::UUID requestID_;
  std::filesystem::path directoryURL_;
  std::vector<std::filesystem::path> urls_;
  std::mutex lock_;
  bool didCleanUp_ = false;
};

class LumoraReferenceStore {
 public:
  // The store's own failures. They carry no sentence; callers present them. `what()` is a
  // technical text such as "invalidReferenceCount(actual: 3, allowed: 1...2)".
  class Error : public LumoraCore::Error {
   public:
    enum class Kind { invalidReferenceCount, sourceIsNotARegularFile, duplicateReference, stagedFileMissing };

    static Error invalidReferenceCount(std::int64_t actual, LumoraClosedRange allowed);
    static Error sourceIsNotARegularFile() { return Error(Kind::sourceIsNotARegularFile, 0, {}); }
    static Error duplicateReference() { return Error(Kind::duplicateReference, 0, {}); }
    static Error stagedFileMissing() { return Error(Kind::stagedFileMissing, 0, {}); }

    Kind kind() const { return kind_; }
    // Payload of `invalidReferenceCount`; zero otherwise.
    std::int64_t actual() const { return actual_; }
    const LumoraClosedRange& allowed() const { return allowed_; }

    bool operator==(const Error& other) const {
      return kind_ == other.kind_ && actual_ == other.actual_ && allowed_ == other.allowed_;
    }

   private:
    Error(Kind kind, std::int64_t actual, LumoraClosedRange allowed);
    Kind kind_;
    std::int64_t actual_;
    LumoraClosedRange allowed_;
  };

  // Keeps `rootURL` in lexically normal form and creates it with any missing parents. Throws the
  // service's error when it cannot. `fileManager` must outlive the store.
  explicit LumoraReferenceStore(std::filesystem::path rootURL,
                                Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

  const std::filesystem::path& rootURL() const { return rootURL_; }

  // Copies a picked picture into a new selection folder. Throws `sourceIsNotARegularFile` for a
  // missing path or a folder, or the service's error (after removing the new folder).
  LumoraReferenceImage stageSelection(const std::filesystem::path& source) const;

  // Removes the image's selection folder, but only a folder inside the root whose name starts
  // with "selection-"; anything else is left alone. Never throws.
  void discardSelection(const LumoraReferenceImage& image) const noexcept;

  // Copies the selections into the new folder of `requestID`. Throws `invalidReferenceCount` or
  // `duplicateReference` before touching the disk; the service's error when the folder exists or
  // cannot be made; `stagedFileMissing` or a copy error after removing the folder again.
  std::shared_ptr<LumoraReferenceLease> stage(const std::vector<LumoraReferenceImage>& references,
                                              const Platform::UUID& requestID, LumoraClosedRange allowedCount) const;

  // The extension a staged copy gets: the file's own, lower-cased, or "image" when it has none.
  static std::string stagedExtension(const std::filesystem::path& file);

 private:
  std::filesystem::path rootURL_;
  Platform::FileManager* fileManager_;
};

}  // namespace LumoraCore
