#pragma once
// The studio's history: the records of finished pictures in one JSON file ("history-v2.json" in
// the support folder), newest first, and custody of the pictures they name. Every operation reads
// the whole file and every change rewrites it atomically; nothing is cached. A file that cannot
// be read or decoded makes every operation fail and is never overwritten.
//
// Pictures: a record owns the file at its `outputAsset` path (plain string comparison). Discard,
// delete and restore refuse to touch a picture another entry names. Deleting moves the picture to
// the Trash, restoring moves it back; when the history write after such a move fails the picture
// is moved back, and when even that fails the error says where it was left. No path deletes a
// picture except discarding a just-recorded result.
//
// Main thread only; no operation suspends between its read, checks, moves and write.
#include <filesystem>
#include <vector>

#include "LumoraApp/HistoryDeletion.h"
#include "LumoraDomain/RenderRecord.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

class MacHistoryRepository {
 public:
  // `files` must outlive the repository; tests pass one that fails on purpose.
  explicit MacHistoryRepository(std::filesystem::path url,
                                Platform::FileManager& files = Platform::FileManager::defaultManager())
      : url_(std::move(url)), files_(&files) {}

  const std::filesystem::path& url() const { return url_; }

  // The stored history in file order; empty when there is no history file.
  std::vector<LumoraDomain::RenderRecord> loadRecords();
  // Stores `record` as the newest entry, replacing any entry with its id. No ownership check.
  void saveRecord(const LumoraDomain::RenderRecord& record);
  // Takes a just-recorded result back out of the history and deletes its picture. Failures are
  // `HistoryCleanupError`s that say whether the picture was kept.
  void discardCompletedOutput(const LumoraDomain::RenderRecord& record);
  // Removes the one entry identical to `record` and moves its picture to the Trash.
  HistoryDeletion deleteRecord(const LumoraDomain::RenderRecord& record);
  // Puts a deleted entry back in date order and its picture back from the Trash.
  void restore(const HistoryDeletion& deletion);

  static constexpr std::string_view ownershipConflict = "Completed output ownership conflicts with stored history";
  static constexpr std::string_view selectionMismatch = "Stored history no longer matches the selected entry.";
  static constexpr std::string_view notAFile = "The saved picture path is not a file: ";
  static constexpr std::string_view pictureOwnedElsewhere = "Another history entry owns this picture: ";
  static constexpr std::string_view trashWithoutLocation =
      "Picture moved to Trash without a recovery location; history unchanged: ";
  static constexpr std::string_view restoreConflict = "Stored history conflicts with the deleted entry.";
  static constexpr std::string_view destinationOwnedElsewhere =
      "Another history entry owns the picture's destination: ";

 private:
  void writeRecords(const std::vector<LumoraDomain::RenderRecord>& records);

  std::filesystem::path url_;
  Platform::FileManager* files_;
};

}  // namespace Lumora
