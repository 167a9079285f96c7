#pragma once
// The work behind "Remove" for every pack kind, and the clean-up of what a download left
// behind. Clean-up problems are reported as sentences, never thrown; removal refuses rather than
// guesses (a location reached through a symbolic link, a non-folder, a main pack whose manifest
// differs from the one this build offers).
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "LumoraApp/MacModelDownloadDescriptor.h"
#include "LumoraApp/MacModelLibrary.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

// Removes the descriptor's download folder and then its manifest snapshot, whichever exist (a
// link is removed as a link). Returns one "Download cleanup failed at <path>: <reason>" per
// failure, download folder first. Never throws.
std::vector<std::string> removeDownloadLeftovers(const MacModelDownloadDescriptor& descriptor,
                                                 Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

// The Fast lane's own removal of its pack area, which checks its ownership record first.
using FluxPackRemover = std::function<std::vector<std::string>(const MacModelDownloadDescriptor&, const MacModelPackLocation&)>;

// Removes an installed pack and then the download leftovers, returning the clean-up sentences.
// Throws `ModelDownloadError` ("Model removal refuses a symbolic-link location: <path>",
// "The installed model differs from this download. Its files were retained.", "Invalid managed
// model directory: <path>"), `LumoraCore::CancellationError` when `stop` is requested before
// the location is checked or before the folder is removed, and file-system errors unchanged;
// nothing is deleted when it throws. The `flux` kind is handed to `removeFluxPack`; without one
// it is refused and every file is kept.
std::vector<std::string> removeInstalledPack(const MacModelDownloadDescriptor& descriptor, const MacModelPackLocation& location,
                                             std::stop_token stop = {}, const FluxPackRemover& removeFluxPack = {},
                                             Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

}  // namespace Lumora
