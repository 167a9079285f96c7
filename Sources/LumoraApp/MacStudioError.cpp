#include "LumoraApp/MacStudioError.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "LumoraApp/FileSystemSupport.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"

namespace Lumora {

namespace fs = std::filesystem;

namespace {

std::string studioSentence(MacStudioError::Kind kind) {
  using Kind = MacStudioError::Kind;
  switch (kind) {
    case Kind::engineFailure: return {};
    case Kind::incompleteArtifacts: return "Lumora needs its picture-making files.";
    case Kind::castoraVudeUnavailable: return "Classic is not ready. Install the Classic model pack in Setup.";
    case Kind::castoraPackIdentityDrift: return "The Classic model pack changed while Lumora was using it. Try creating again.";
    case Kind::upscaleUnavailable: return "Upscale needs its model from the Standard pack.";
    case Kind::upscaleOutputUndecodable: return "Upscale could not read the saved picture.";
    case Kind::orbitQuantUnavailable:
      return "This picture-making option isn\u2019t ready yet. Choose Standard in More options.";
    case Kind::nativeReferenceUnavailable: return "Guide pictures require a native Metal encoder, which is unavailable.";
    case Kind::missingRecord: return "The selected image is no longer available.";
    case Kind::invalidImage: return "The selected file is not a readable image.";
  }
  return {};
}

std::string fileItemSentence(FileItemError::Kind kind, const std::string& path) {
  switch (kind) {
    case FileItemError::Kind::itemExists: return "An item already exists at " + path + ".";
    case FileItemError::Kind::notARegularFile: return "The item at " + path + " is not a regular file.";
    case FileItemError::Kind::cannotCreateFile: return "The file " + path + " could not be created.";
  }
  return path;
}

}  // namespace

MacStudioError::MacStudioError(Kind kind) : Error(studioSentence(kind)), kind_(kind) {}

FileItemError::FileItemError(Kind kind, std::string path)
    : Error(fileItemSentence(kind, path)), kind_(kind), path_(std::move(path)) {}

ImageTransferError::ImageTransferError(std::string source, std::string destination, int code)
    : Error("Image transfer " + source + " to " + destination + ": " + Platform::describeErrno(code)),
      source_(std::move(source)),
      destination_(std::move(destination)),
      code_(code) {}

FailedOutputCustodyError::FailedOutputCustodyError(std::string description, std::exception_ptr underlying,
                                                   std::exception_ptr custodyFailure, std::string filePath)
    : Error(std::move(description)),
      underlying_(std::move(underlying)),
      custodyFailure_(std::move(custodyFailure)),
      filePath_(std::move(filePath)) {}

std::string userFacingMessage(const std::exception& error) { return error.what(); }

std::string userFacingMessage(const std::exception_ptr& error) {
  if (!error) return "Unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "Unknown error";
  }
}

void requireNoItem(const fs::path& path) {
  if (itemAttributesIfPresent(path)) throw FileItemError(FileItemError::Kind::itemExists, path.string());
}

void moveImageExclusively(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    throw ImageTransferError(source.string(), destination.string(), errno);
  }
  // The move has happened once the rename returns: a folder that cannot be synced afterwards is
  // not reported as a failed move, it only loses the crash guarantee.
  try {
    synchronizeDirectory(destination.has_parent_path() ? destination.parent_path() : fs::path("."));
  } catch (const Platform::FileSystemError&) {
  }
}

std::exception_ptr retainFailedOutputImage(std::exception_ptr error, const fs::path& output) {
  const std::string message = userFacingMessage(error);
  std::exception_ptr reason;
  try {
    auto attributes = itemAttributesIfPresent(output);
    if (!attributes) return error;
    if (attributes->type == ItemType::regular) {
      const fs::path failed = output.parent_path() / ("failed-" + output.filename().string());
      moveImageExclusively(output, failed);
      return std::make_exception_ptr(FailedOutputCustodyError(
          message + ". Failed image retained at " + failed.string() + ".", error, nullptr, failed.string()));
    }
    reason = std::make_exception_ptr(FileItemError(FileItemError::Kind::notARegularFile, output.string()));
  } catch (...) {
    reason = std::current_exception();
  }
  return std::make_exception_ptr(FailedOutputCustodyError(
      message + ". Failed image custody at " + output.string() + ": " + userFacingMessage(reason), error, reason,
      output.string()));
}

void removeItemIfPresent(const fs::path& path) {
  try {
    Platform::FileManager::defaultManager().removeItem(path);
  } catch (const Platform::FileSystemError& error) {
    if (error.code() != ENOENT) throw;
  }
}

}  // namespace Lumora
