#pragma once
// Proves that a folder on disk is exactly the Good/High pack its manifest describes: nothing
// missing, nothing extra, no symbolic link anywhere, every file regular and of its listed size,
// and native transformer and autoencoder headers that match the pack's precision.
//
// Both operations only read and block the calling thread for the whole folder walk. Errors:
// `GoodHighPackError` and `GoodHighPackReadError` for a refused pack, `GoodHighRouteError` for
// a refused pack recipe, `Platform::FileSystemError` for a failed system call (a missing folder,
// an unreadable file), `Platform::Json::DecodingError` for a manifest that does not decode, and
// `LumoraCore::CancellationError` once `isCancelled` returns true.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LumoraDomain/GoodHighPackManifest.h"
#include "LumoraDomain/GoodHighRoute.h"

namespace LumoraDomain::GoodHighPackAdmission {

struct ManifestContents {
  GoodHighPackManifest manifest;
  std::string bytes;  // the manifest file exactly as read
};

// Reads, decodes and validates the manifest at the top of `directory`.
ManifestContents readManifest(const std::filesystem::path& directory);

// Admits the pack folder `directory`. `expectedManifest`, when given, must equal the folder's
// manifest byte for byte (an installer passes the manifest it staged). `isCancelled` is asked
// before the manifest is read, once per walked entry and after the walk, once per listed file,
// and before and after the header check.
GoodHighPackIdentity admit(const std::filesystem::path& directory, const std::optional<std::string>& expectedManifest,
                           const std::function<bool()>& isCancelled);

}  // namespace LumoraDomain::GoodHighPackAdmission
