#pragma once
// Custody of picture files a lane or service wrote but could not deliver: exclusive moves that
// never replace a file, removal that treats a missing file as done, and moving a failed output
// aside as "failed-" + its name so the user is told where it is instead of losing it.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

// An error whose sentence gained where a failed output was left. The original error stays
// reachable as `underlying`.
class RetainedOutputError : public LumoraCore::Error {
 public:
  RetainedOutputError(std::string message, std::exception_ptr underlying, std::string filePath)
      : Error(std::move(message)), underlying_(std::move(underlying)), filePath_(std::move(filePath)) {}
  const std::exception_ptr& underlying() const { return underlying_; }
  // The failed output's new path ("retained at"), or its unchanged path ("custody at").
  const std::string& filePath() const { return filePath_; }

 private:
  std::exception_ptr underlying_;
  std::string filePath_;
};

// A move that could not be made exclusively: "Image transfer <source> to <destination>: <reason>".
class ImageTransferError : public LumoraCore::Error {
 public:
  ImageTransferError(const std::filesystem::path& source, const std::filesystem::path& destination, int code);
  int code() const { return code_; }
  const std::string& filePath() const { return filePath_; }

 private:
  int code_;
  std::string filePath_;
};

// The sentence of an error for the user.
std::string userFacingMessage(const std::exception_ptr& error);

// Removes the file or folder at `url`; nothing there counts as success. Other failures throw.
void removeItemIfPresent(const std::filesystem::path& url);

// Throws `FileError` fileWriteFileExists naming the path when anything (even a dangling link)
// is at `url`; other failures of the look-up throw unchanged.
void requireNoItem(const std::filesystem::path& url);

// Renames `source` to `destination` without ever replacing an existing destination; throws
// `ImageTransferError` otherwise. The destination folder is synced after the rename.
void moveImageExclusively(const std::filesystem::path& source, const std::filesystem::path& destination);

// The error to report for `error` when the output at `url` failed: unchanged when nothing is
// there; for a regular file, moved exclusively to "failed-" + its name and the sentence gains
// ". Failed image retained at <new path>."; otherwise (or when that fails) the sentence gains
// ". Failed image custody at <path>: <reason>".
std::exception_ptr retainFailedOutputImage(const std::exception_ptr& error, const std::filesystem::path& url);

}  // namespace Lumora
