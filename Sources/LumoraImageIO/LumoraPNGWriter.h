#pragma once
// Writes an RGBA8 buffer (rows top to bottom, R, G, B, A, straight alpha) as a PNG file. The
// file is published whole: it is written under a staging name beside the target and renamed
// into place, so a failed write never leaves a partial file at the target.
#include <cstdint>
#include <filesystem>
#include <span>

namespace LumoraImageIO {

struct LumoraPNGWriter {
  // Fails with LumoraImageIOError: invalidDimensions, byteCountMismatch,
  // destinationCreationFailed (path), finalizationFailed (path).
  static void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                    const std::filesystem::path& to);
};

}  // namespace LumoraImageIO
