#pragma once
// The history repository's report of a clean-up that did not finish: what happened, which
// picture it concerns and the failure underneath, so the user learns where the picture was left.
#include <exception>
#include <string>
#include <string_view>

#include "LumoraCore/Error.h"

namespace Lumora {

class HistoryCleanupError : public LumoraCore::Error {
 public:
  static constexpr std::string_view domain = "LumoraHistoryCleanup";
  static constexpr int code = 1;

  static constexpr std::string_view rollbackFailedOutputRetained = "History rollback failed; output retained";
  static constexpr std::string_view outputDeletionFailed = "History removed; output deletion failed";
  // "History write failed (<W>); picture retained in Trash at <T>; rollback failed"
  static std::string deletionRollbackFailed(const std::string& writeError, const std::string& trashPath);
  // "History restore failed (<W>); picture retained at destination; rollback to <T> failed"
  static std::string restoreRollbackFailed(const std::string& writeError, const std::string& trashPath);

  // `what()` reads: cleanupMessage + " at " + path + ": " + the underlying error's description.
  HistoryCleanupError(std::string cleanupMessage, std::string path, std::exception_ptr underlying);

  const std::string& cleanupMessage() const { return cleanupMessage_; }
  const std::string& path() const { return path_; }
  const std::exception_ptr& underlying() const { return underlying_; }

 private:
  std::string cleanupMessage_;
  std::string path_;
  std::exception_ptr underlying_;
};

}  // namespace Lumora
