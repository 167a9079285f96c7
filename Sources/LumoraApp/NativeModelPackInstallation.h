#pragma once
// Puts a native model pack into the native pack store, either by copying a folder the user
// picked through a staging folder, or by promoting a finished download workspace. Both verify
// the pack against the expected manifest before and after promotion, roll back a pack that
// fails verification, and then remove superseded pack folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraApp/NativeModelPackDirectoryInstaller.h"
#include "LumoraApp/NativeModelPackStore.h"

namespace Lumora {

struct NativeModelPackInstallResult {
  NativeModelPackResolution resolution;
  std::vector<std::string> cleanupFailures;  // leftovers; the installation succeeded regardless
};

// Installs from the folder `source`, whose manifest file must equal `expected` in every field
// (`packIdentityMismatch` otherwise, before anything is created). A pack already installed and
// intact is returned as it is, without copying. Throws `NativeModelPackError`, the installer's
// errors, `LumoraCore::CancellationError`, or a `NativeModelPackOperationError` naming a
// staging folder or rollback that could not be cleaned up.
NativeModelPackInstallResult installNativeModelPack(const std::filesystem::path& source, const NativeModelPackManifest& expected,
                                                    const NativeModelPackStore& store,
                                                    const NativeModelPackDirectoryInstaller::Progress& progress = {},
                                                    std::stop_token stop = {});

// Promotes the finished download `workspace`, whose manifest file must hold exactly
// `manifestData` and decode to `expected`. The workspace is not cleaned up on failure.
NativeModelPackInstallResult installDownloadedNativeModelPack(const std::filesystem::path& workspace, std::string_view manifestData,
                                                              const NativeModelPackManifest& expected,
                                                              const NativeModelPackStore& store, std::stop_token stop = {});

// The validation handed to the promotion: verifies `folder` and returns it with `manifest`.
NativeModelPackResolution verifyPromotedPack(const std::filesystem::path& folder, const NativeModelPackManifest& manifest);

// The inventory check a download runs before fetching anything; returns the total byte count.
// Throws `NativeModelPackError::invalidInventory` (empty list, unsafe or repeated path, a size of
// 2^63 or more, a path whose ".download" partial name or whose folders collide with another
// name, an unsafe manifest name) or `totalBytesMismatch` when the total overflows.
std::uint64_t validateDownloadInventory(const std::vector<NativeModelPackManifest::FileEntry>& files,
                                        const std::optional<std::string>& manifestName);

}  // namespace Lumora
