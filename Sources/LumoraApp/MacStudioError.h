#pragma once
// The errors the local picture lanes raise for the user, one fixed sentence per case, and the
// custody of output pictures: an output path must be free before a job, a finished picture
// moves only by an exclusive rename, and after a failure a half-written picture is moved aside
// under a "failed-" name that the reported error names.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"

namespace Lumora {

class MacStudioError : public LumoraCore::Error {
 public:
  enum class Kind {
    engineFailure,
    incompleteArtifacts,
    castoraVudeUnavailable,
    castoraPackIdentityDrift,
    upscaleUnavailable,
    upscaleOutputUndecodable,
    orbitQuantUnavailable,
    nativeReferenceUnavailable,
    missingRecord,
    invalidImage,
  };

  // A lane's own sentence.
  static MacStudioError engineFailure(std::string sentence) { return {Kind::engineFailure, std::move(sentence)}; }
  // Any case but `engineFailure`, with its fixed sentence.
  explicit MacStudioError(Kind kind);

  Kind kind() const { return kind_; }

  bool operator==(const MacStudioError& other) const {
    return kind_ == other.kind_ && (kind_ != Kind::engineFailure || message() == other.message());
  }

 private:
  MacStudioError(Kind kind, std::string sentence) : Error(std::move(sentence)), kind_(kind) {}
  Kind kind_;
};

// An item was found where nothing may be (the output path of a job, a backup or rejected name
// an installer is about to use), or an item was not what it must be. `path` names it.
class FileItemError : public LumoraCore::Error {
 public:
  enum class Kind {
    itemExists,        // "An item already exists at <path>."
    notARegularFile,   // "The item at <path> is not a regular file."
    cannotCreateFile,  // "The file <path> could not be created."
  };
  FileItemError(Kind kind, std::string path);
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  bool operator==(const FileItemError& other) const { return kind_ == other.kind_ && path_ == other.path_; }

 private:
  Kind kind_;
  std::string path_;
};

// A failed exclusive rename of a picture: "Image transfer <source> to <destination>: <reason>".
class ImageTransferError : public LumoraCore::Error {
 public:
  ImageTransferError(std::string source, std::string destination, int code);
  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  int code() const { return code_; }

 private:
  std::string source_;
  std::string destination_;
  int code_;
};

// What a job's failure becomes once its output picture has been looked after: the failure's
// sentence followed by where the picture went (". Failed image retained at <path>.") or why it
// stayed (". Failed image custody at <path>: <reason>"). `underlying` is the job's own error.
class FailedOutputCustodyError : public LumoraCore::Error {
 public:
  FailedOutputCustodyError(std::string description, std::exception_ptr underlying, std::exception_ptr custodyFailure,
                           std::string filePath);
  const std::exception_ptr& underlying() const { return underlying_; }
  // The reason the picture could not be moved aside, when it could not.
  const std::exception_ptr& custodyFailure() const { return custodyFailure_; }
  const std::string& filePath() const { return filePath_; }

 private:
  std::exception_ptr underlying_;
  std::exception_ptr custodyFailure_;
  std::string filePath_;
};

// The sentence to show for any error: `what()` of a standard exception, else a generic text.
std::string userFacingMessage(const std::exception_ptr& error);
std::string userFacingMessage(const std::exception& error);

// Throws `FileItemError::itemExists` when anything is at `path`, a dangling link included.
// Other attribute failures throw `Platform::FileSystemError`.
void requireNoItem(const std::filesystem::path& path);

// Renames `source` to `destination` without ever replacing an existing item, then syncs the
// destination folder. Throws `ImageTransferError`.
void moveImageExclusively(const std::filesystem::path& source, const std::filesystem::path& destination);

// The error to report after `error` ended a job whose output is `output`: `error` itself when
// nothing is at the output; otherwise a `FailedOutputCustodyError` after moving a regular file
// to "failed-<name>" beside it, or naming why the item stayed. Never throws; never deletes.
std::exception_ptr retainFailedOutputImage(std::exception_ptr error, const std::filesystem::path& output);

// Removes a file or a folder with everything in it; a missing item is no error. Other failures
// throw `Platform::FileSystemError`.
void removeItemIfPresent(const std::filesystem::path& path);

}  // namespace Lumora
