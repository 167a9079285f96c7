#include "LumoraCore/LumoraReferenceStore.h"

#include <set>
#include <string_view>

#include "Platform/Foundation/Text.h"
#include "Platform/Log/Log.h"

namespace LumoraCore {

namespace fs = std::filesystem;

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("LumoraCore", "ReferenceStore");
  return log;
}

constexpr std::string_view selectionPrefix = "selection-";
constexpr std::string_view requestPrefix = "request-";

// Redundant pieces removed, without a trailing separator (except for "/" itself).
fs::path standardized(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Removal after a failure or at clean-up: its own failure must not hide anything, so it is logged.
void removeQuietly(Platform::FileManager& fileManager, const fs::path& path) noexcept {
  try {
    fileManager.removeItem(path);
  } catch (const std::exception& error) {
    logger().error("Could not remove staged references at {}: {}", Platform::Log::Private(path.string()),
                   error.what());
  } catch (...) {
    logger().error("Could not remove staged references at {}", Platform::Log::Private(path.string()));
  }
}

std::string describeRange(const LumoraClosedRange& range) {
  return std::to_string(range.lowerBound) + "..." + std::to_string(range.upperBound);
}

std::string describe(LumoraReferenceStore::Error::Kind kind, std::int64_t actual, const LumoraClosedRange& allowed) {
  using Kind = LumoraReferenceStore::Error::Kind;
  switch (kind) {
    case Kind::invalidReferenceCount:
      return "invalidReferenceCount(actual: " + std::to_string(actual) + ", allowed: " + describeRange(allowed) + ")";
    case Kind::sourceIsNotARegularFile: return "sourceIsNotARegularFile";
    case Kind::duplicateReference: return "duplicateReference";
    case Kind::stagedFileMissing: return "stagedFileMissing";
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LumoraReferenceStore::Error::Error(Kind kind, std::int64_t actual, LumoraClosedRange allowed)
    : LumoraCore::Error(describe(kind, actual, allowed)), kind_(kind), actual_(actual), allowed_(allowed) {}

LumoraReferenceStore::Error LumoraReferenceStore::Error::invalidReferenceCount(std::int64_t actual,
                                                                             LumoraClosedRange allowed) {
  return Error(Kind::invalidReferenceCount, actual, allowed);
}

LumoraReferenceLease::LumoraReferenceLease(Platform::UUID requestID, fs::path directoryURL, std::vector<fs::path> urls)
    : requestID_(requestID), directoryURL_(std::move(directoryURL)), urls_(std::move(urls)) {}

void LumoraReferenceLease::cleanUp(Platform::FileManager& fileManager) noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (didCleanUp_) return;
    didCleanUp_ = true;
  }
  removeQuietly(fileManager, directoryURL_);
}

// ---------------------------------------------------------------------------------------------

LumoraReferenceStore::LumoraReferenceStore(fs::path rootURL, Platform::FileManager& fileManager)
    : rootURL_(standardized(rootURL)), fileManager_(&fileManager) {
  fileManager_->createDirectory(rootURL_, true);
}

std::string LumoraReferenceStore::stagedExtension(const fs::path& file) {
  std::string extension = standardized(file).extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  if (extension.empty()) return "image";
  return Platform::Text::lowercased(extension);
}

LumoraReferenceImage LumoraReferenceStore::stageSelection(const fs::path& source) const {
  bool isDirectory = false;
  if (!fileManager_->fileExists(source, &isDirectory) || isDirectory) throw Error::sourceIsNotARegularFile();

  const Platform::UUID id = Platform::UUID::random();
  const fs::path directory = rootURL_ / (std::string(selectionPrefix) + id.uuidString());
  fileManager_->createDirectory(directory, false);
  const fs::path staged = directory / ("reference." + stagedExtension(source));
  try {
    fileManager_->copyItem(source, staged);
  } catch (...) {
    removeQuietly(*fileManager_, directory);
    throw;
  }
  return LumoraReferenceImage{id, staged, standardized(source).filename().string()};
}

void LumoraReferenceStore::discardSelection(const LumoraReferenceImage& image) const noexcept {
  try {
    // Lexical checks only: the folder must sit below the root and be named like a selection.
    const fs::path directory = standardized(image.stagedURL).parent_path();
    std::string rootPrefix = rootURL_.string();
    if (!rootPrefix.ends_with('/')) rootPrefix += '/';
    if (!directory.string().starts_with(rootPrefix)) return;
    if (!directory.filename().string().starts_with(selectionPrefix)) return;
    removeQuietly(*fileManager_, directory);
  } catch (...) {
    // Nothing to report: a discard that cannot even form its paths removes nothing.
  }
}

std::shared_ptr<LumoraReferenceLease> LumoraReferenceStore::stage(const std::vector<LumoraReferenceImage>& references,
                                                                  const Platform::UUID& requestID,
                                                                  LumoraClosedRange allowedCount) const {
  const auto count = static_cast<std::int64_t>(references.size());
  if (!allowedCount.contains(count)) throw Error::invalidReferenceCount(count, allowedCount);
  std::set<Platform::UUID> ids;
  for (const auto& reference : references) {
    if (!ids.insert(reference.id).second) throw Error::duplicateReference();
  }

  // Fails when the request already has a folder, which then stays untouched.
  const fs::path directory = rootURL_ / (std::string(requestPrefix) + requestID.uuidString());
  fileManager_->createDirectory(directory, false);

  std::vector<fs::path> copies;
  try {
    for (std::size_t i = 0; i < references.size(); ++i) {
      const fs::path& staged = references[i].stagedURL;
      bool isDirectory = false;
      if (!fileManager_->fileExists(staged, &isDirectory) || isDirectory) throw Error::stagedFileMissing();
      const fs::path copy = directory / ("reference-" + std::to_string(i + 1) + "." + stagedExtension(staged));
      fileManager_->copyItem(staged, copy);
      copies.push_back(copy);
    }
  } catch (...) {
    removeQuietly(*fileManager_, directory);
    throw;
  }
  return std::make_shared<LumoraReferenceLease>(requestID, directory, std::move(copies));
}

}  // namespace LumoraCore
