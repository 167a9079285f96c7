#include "LumoraApp/PersistenceFile.h"

#include <cerrno>

#include "Platform/Foundation/FileSystemError.h"

namespace Lumora::PersistenceFile {

std::optional<std::string> readIfPresent(Platform::FileManager& files, const std::filesystem::path& url) {
  try {
    files.attributesOfItem(url);
  } catch (const Platform::FileSystemError& error) {
    if (error.code() == ENOENT) return std::nullopt;
    throw;
  }
  return files.contentsOfFile(url);
}

void write(Platform::FileManager& files, const std::filesystem::path& url, const Platform::Json::Value& document) {
  files.createDirectory(url.parent_path(), true);
  files.writeAtomically(url, Platform::Json::dump(document));
}

}  // namespace Lumora::PersistenceFile
