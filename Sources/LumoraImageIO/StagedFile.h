#pragma once
// Publishing a file whole or not at all: the bytes go to a staging name beside the target, are
// synced, renamed over the target, and the folder is synced.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace LumoraImageIO {

// Writes `bytes` to `staging` (created exclusively, never following a link) and syncs it.
// Returns 0 or the errno of the failing call; on failure the staging file is removed.
int writeStagingFile(const std::filesystem::path& staging, std::span<const std::uint8_t> bytes);
// Renames `staging` over `target` and syncs the folder. Returns 0 or the errno of the rename.
int publishStagingFile(const std::filesystem::path& staging, const std::filesystem::path& target);
// A fresh staging name beside `target`: ".<name>.<UUID>.partial".
std::filesystem::path stagingPathFor(const std::filesystem::path& target);
// Writes atomically (both steps above). Returns 0 or an errno; the target is untouched on failure.
int writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace LumoraImageIO
