#pragma once
// The Fast lane's file identity and bounded metadata read: the same core as the publisher's
// (`LumoraInference::FluxKlein4BCurrentFiles`), reported in the lane's own sentences as
// `MacFluxError`. Stamps hold Linux's widths: a 64-bit device number and 32-bit mode bits.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"

namespace Lumora {

struct MacFluxCurrentFiles {
  MacFluxCurrentFiles() = delete;
  using Stamp = LumoraInference::FluxKlein4BCurrentFiles::Stamp;

  struct Metadata {
    std::string bytes;
    Stamp stamp;
  };

  // lstat; a missing path gives no value when `allowMissing`, else fails with "Inspect".
  static std::optional<Stamp> stamp(const std::filesystem::path& path, bool allowMissing);
  // A regular file (not followed through a link), else "Expected regular model file: ".
  static Stamp regularStamp(const std::filesystem::path& path);
  // realpath; fails with "Resolve".
  static std::filesystem::path resolvedURL(const std::filesystem::path& path);
  // A regular file of 1 byte to 16 MiB, never through a final link, unchanged while read.
  static Metadata readMetadata(const std::filesystem::path& path, std::stop_token stop = {});
};

}  // namespace Lumora
