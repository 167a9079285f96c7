#pragma once
// The read and write steps the studio's JSON files share. A file is either absent (no data) or
// read whole; any other failure is the caller's error, so a damaged file is never taken for an
// empty one and then overwritten.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Json/Json.h"

namespace Lumora::PersistenceFile {

// The whole file, or no value when nothing exists at `url` (the entry itself is looked at; a
// dangling link is present and fails at reading). Other failures throw unchanged.
std::optional<std::string> readIfPresent(Platform::FileManager& files, const std::filesystem::path& url);

// Creates the parent folder (with intermediate folders) and replaces the file atomically with
// the compact JSON text of `document`. Failures throw unchanged; the previous file then stands.
void write(Platform::FileManager& files, const std::filesystem::path& url, const Platform::Json::Value& document);

}  // namespace Lumora::PersistenceFile
