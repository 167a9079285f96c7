#include "LumoraApp/MacHistoryRepository.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "LumoraApp/FileError.h"
#include "LumoraApp/HistoryCleanupError.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraApp/PersistenceFile.h"
#include "LumoraDomain/PersistenceEnvelopes.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/Trash.h"
#include "Platform/Log/Log.h"

namespace Lumora {

namespace fs = std::filesystem;
using LumoraDomain::RenderRecord;

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("com.lumora.studio", "History");
  return log;
}

const std::string& picturePath(const RenderRecord& record) { return record.outputAsset.rawValue; }

bool isMissing(const Platform::FileSystemError& error) { return error.code() == ENOENT; }

// A picture that left the Trash takes its information entry with it, so file managers show no
// ghost. The picture itself is safe either way, so a failure is only logged.
void forgetTrashEntry(const std::string& trashPath) {
  if (!Platform::Trash::isTrashedLocation(trashPath)) return;
  if (int code = Platform::Trash::discardInformation(trashPath); code != 0) {
    logger().error("Trash information of {} could not be removed: {}", Platform::Log::Private(trashPath),
                   Platform::describeErrno(code));
  }
}

}  // namespace

std::vector<RenderRecord> MacHistoryRepository::loadRecords() {
  const std::optional<std::string> data = PersistenceFile::readIfPresent(*files_, url_);
  if (!data) return {};
  return LumoraDomain::RenderPersistenceEnvelope::fromJson(Platform::Json::parse(*data), {}).records;
}

void MacHistoryRepository::writeRecords(const std::vector<RenderRecord>& records) {
  LumoraDomain::RenderPersistenceEnvelope envelope;
  envelope.version = LumoraDomain::currentPersistenceVersion;
  envelope.records = records;
  PersistenceFile::write(*files_, url_, envelope.toJson());
}

void MacHistoryRepository::saveRecord(const RenderRecord& record) {
  std::vector<RenderRecord> records = loadRecords();
  std::erase_if(records, [&](const RenderRecord& stored) { return stored.id == record.id; });
  records.insert(records.begin(), record);
  writeRecords(records);
}

void MacHistoryRepository::discardCompletedOutput(const RenderRecord& record) {
  const std::string& path = picturePath(record);
  const auto retained = [&](std::exception_ptr underlying) {
    return HistoryCleanupError(std::string(HistoryCleanupError::rollbackFailedOutputRetained), path,
                               std::move(underlying));
  };

  std::vector<RenderRecord> records;
  try {
    records = loadRecords();
  } catch (...) {
    throw retained(std::current_exception());
  }
  for (const RenderRecord& stored : records) {
    const bool changedCopy = stored.id == record.id && !(stored == record);
    const bool sharedPicture = stored.id != record.id && picturePath(stored) == path;
    if (changedCopy || sharedPicture) {
      throw retained(std::make_exception_ptr(
          FileError(FileError::Code::fileWriteFileExists, std::string(ownershipConflict), path)));
    }
  }
  const auto removed = std::erase_if(records, [&](const RenderRecord& stored) { return stored.id == record.id; });
  if (removed > 0) {
    try {
      writeRecords(records);
    } catch (...) {
      throw retained(std::current_exception());
    }
  }

  try {
    // Only a picture is ever deleted here: a folder at the path (a record damaged by hand) would
    // otherwise be removed with everything in it.
    if (files_->attributesOfItem(path).type == Platform::FileType::directory) {
      throw FileError(FileError::Code::fileReadCorruptFile, std::string(notAFile) + path, path);
    }
    files_->removeItem(path);
  } catch (const Platform::FileSystemError& error) {
    if (isMissing(error)) return;
    throw HistoryCleanupError(std::string(HistoryCleanupError::outputDeletionFailed), path, std::current_exception());
  } catch (...) {
    throw HistoryCleanupError(std::string(HistoryCleanupError::outputDeletionFailed), path, std::current_exception());
  }
}

HistoryDeletion MacHistoryRepository::deleteRecord(const RenderRecord& record) {
  const std::string& path = picturePath(record);
  std::vector<RenderRecord> records = loadRecords();

  std::vector<const RenderRecord*> stored;
  for (const RenderRecord& candidate : records) {
    if (candidate.id == record.id) stored.push_back(&candidate);
  }
  if (stored.size() != 1 || !(*stored.front() == record)) {
    throw FileError(FileError::Code::fileWriteUnknown, std::string(selectionMismatch));
  }
  std::vector<RenderRecord> remaining;
  for (const RenderRecord& candidate : records) {
    if (candidate.id != record.id) remaining.push_back(candidate);
  }

  Platform::ItemAttributes attributes;
  try {
    attributes = files_->attributesOfItem(path);
  } catch (const Platform::FileSystemError& error) {
    if (!isMissing(error)) throw;
    writeRecords(remaining);
    return HistoryDeletion{record, HistoryDeletion::MetadataOnly{}};
  }
  if (attributes.type != Platform::FileType::regular && attributes.type != Platform::FileType::symbolicLink) {
    throw FileError(FileError::Code::fileReadCorruptFile, std::string(notAFile) + path, path);
  }
  for (const RenderRecord& other : remaining) {
    if (picturePath(other) == path) {
      throw FileError(FileError::Code::fileWriteFileExists, std::string(pictureOwnedElsewhere) + path, path);
    }
  }

  const std::optional<fs::path> location = files_->trashItem(path);
  if (!location || location->empty()) {
    throw FileError(FileError::Code::fileWriteUnknown, std::string(trashWithoutLocation) + path, path);
  }
  const std::string trashPath = location->string();
  try {
    writeRecords(remaining);
  } catch (...) {
    const std::exception_ptr writeFailure = std::current_exception();
    try {
      files_->moveItem(trashPath, path);
    } catch (...) {
      throw HistoryCleanupError(HistoryCleanupError::deletionRollbackFailed(userFacingMessage(writeFailure), trashPath),
                                path, std::current_exception());
    }
    forgetTrashEntry(trashPath);
    std::rethrow_exception(writeFailure);
  }
  return HistoryDeletion{record, HistoryDeletion::Trashed{trashPath}};
}

void MacHistoryRepository::restore(const HistoryDeletion& deletion) {
  const RenderRecord& record = deletion.record;
  const std::string& destination = picturePath(record);
  std::vector<RenderRecord> records = loadRecords();

  for (const RenderRecord& stored : records) {
    if (stored.id == record.id && !(stored == record)) {
      throw FileError(FileError::Code::fileWriteFileExists, std::string(restoreConflict));
    }
  }
  std::erase_if(records, [&](const RenderRecord& stored) { return stored.id == record.id; });
  records.push_back(record);
  std::stable_sort(records.begin(), records.end(),
                   [](const RenderRecord& a, const RenderRecord& b) { return a.createdAt > b.createdAt; });

  const auto* trashed = std::get_if<HistoryDeletion::Trashed>(&deletion.recovery);
  if (trashed == nullptr) {
    writeRecords(records);
    return;
  }

  const std::string& trashPath = trashed->path;
  for (const RenderRecord& other : records) {
    if (other.id != record.id && picturePath(other) == destination) {
      throw FileError(FileError::Code::fileWriteFileExists, std::string(destinationOwnedElsewhere) + destination,
                      destination);
    }
  }
  files_->createDirectory(fs::path(destination).parent_path(), true);
  files_->moveItem(trashPath, destination);
  try {
    writeRecords(records);
  } catch (...) {
    const std::exception_ptr writeFailure = std::current_exception();
    try {
      files_->moveItem(destination, trashPath);
    } catch (...) {
      throw HistoryCleanupError(HistoryCleanupError::restoreRollbackFailed(userFacingMessage(writeFailure), trashPath),
                                destination, std::current_exception());
    }
    std::rethrow_exception(writeFailure);
  }
  forgetTrashEntry(trashPath);
}

}  // namespace Lumora
