#include "LumoraApp/HistoryCleanupError.h"

#include "LumoraApp/MacStudioError.h"

namespace Lumora {

std::string HistoryCleanupError::deletionRollbackFailed(const std::string& writeError, const std::string& trashPath) {
  return "History write failed (" + writeError + "); picture retained in Trash at " + trashPath + "; rollback failed";
}

std::string HistoryCleanupError::restoreRollbackFailed(const std::string& writeError, const std::string& trashPath) {
  return "History restore failed (" + writeError + "); picture retained at destination; rollback to " + trashPath +
         " failed";
}

HistoryCleanupError::HistoryCleanupError(std::string cleanupMessage, std::string path, std::exception_ptr underlying)
    : Error(cleanupMessage + " at " + path + ": " + userFacingMessage(underlying)),
      cleanupMessage_(std::move(cleanupMessage)),
      path_(std::move(path)),
      underlying_(std::move(underlying)) {}

}  // namespace Lumora
