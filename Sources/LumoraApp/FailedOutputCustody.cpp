#include "LumoraApp/FailedOutputCustody.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "LumoraApp/ErrorDescription.h"
#include "LumoraApp/FileError.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"

namespace Lumora {

namespace fs = std::filesystem;

ImageTransferError::ImageTransferError(const fs::path& source, const fs::path& destination, int code)
    : Error("Image transfer " + source.string() + " to " + destination.string() + ": " + Platform::describeErrno(code)),
      code_(code),
      filePath_(source.string()) {}

std::string userFacingMessage(const std::exception_ptr& error) { return describe(error); }

void removeItemIfPresent(const fs::path& url) {
  try {
    Platform::FileManager::defaultManager().removeItem(url);
  } catch (const Platform::FileSystemError& error) {
    if (error.code() != ENOENT) throw;
  }
}

void requireNoItem(const fs::path& url) {
  try {
    Platform::FileManager::defaultManager().attributesOfItem(url);
  } catch (const Platform::FileSystemError& error) {
    if (error.code() == ENOENT) return;
    throw;
  }
  throw FileError(FileError::Code::fileWriteFileExists,
                  "The file “" + url.filename().string() + "” couldn’t be saved because an item with the same name already exists: " +
                      url.string(),
                  url.string());
}

void moveImageExclusively(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    throw ImageTransferError(source, destination, errno);
  }
  const fs::path folder = destination.parent_path();
  if (const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::exception_ptr retainFailedOutputImage(const std::exception_ptr& error, const fs::path& url) {
  const std::string message = userFacingMessage(error);
  const auto custody = [&](const std::string& reason) {
    return std::make_exception_ptr(
        RetainedOutputError(message + ". Failed image custody at " + url.string() + ": " + reason, error, url.string()));
  };
  Platform::ItemAttributes attributes;
  try {
    attributes = Platform::FileManager::defaultManager().attributesOfItem(url);
  } catch (const Platform::FileSystemError& lookup) {
    if (lookup.code() == ENOENT) return error;
    return custody(lookup.what());
  }
  if (attributes.type != Platform::FileType::regular) {
    return custody("The failed output is not a regular file.");
  }
  std::string name = "failed-";
  name += url.filename().string();
  const fs::path retained = url.parent_path() / name;
  try {
    moveImageExclusively(url, retained);
  } catch (const std::exception& move) {
    return custody(move.what());
  }
  return std::make_exception_ptr(
      RetainedOutputError(message + ". Failed image retained at " + retained.string() + ".", error, retained.string()));
}

}  // namespace Lumora
