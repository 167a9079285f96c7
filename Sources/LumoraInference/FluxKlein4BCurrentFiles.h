#pragma once
// File identity stamps, real-directory opening, the absence check and the bounded metadata read
// of the current-model and head files. Every failure is a `FluxKlein4BWeightError`. Stamps hold
// Linux's widths: a 64-bit device number and 32-bit mode bits.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

struct FluxKlein4BCurrentFiles {
  FluxKlein4BCurrentFiles() = delete;

  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanos = 0;
    bool operator==(const Stamp&) const = default;

    bool isDirectory() const;
    bool isRegularFile() const;
    std::uint32_t permissionBits() const { return mode & 0777; }
  };

  static constexpr std::int64_t maximumMetadataBytes = 16 * 1024 * 1024;

  // "OPERATION PATH: <system text> (<code>)".
  static std::string posixFailureMessage(std::string_view operation, std::string_view path, int code);
  // lstat: a final symbolic link is stamped itself. Fails with "Inspect".
  static Stamp stamp(const std::filesystem::path& path);
  // fstat. Fails with "Inspect descriptor".
  static Stamp stamp(int descriptor);
  // fstatat without following a link. Fails with "Inspect entry".
  static Stamp stamp(int directory, std::string_view name);
  // `stamp(path)` of a regular file of at least one byte, else "Expected nonempty regular source: ".
  static Stamp nonemptyRegularStamp(const std::filesystem::path& path);
  // The real path (every link, "." and ".." resolved). Fails with "Resolve".
  static std::filesystem::path resolvedURL(const std::filesystem::path& path);
  // Opens a real directory read-only; the caller closes the descriptor.
  static int openRealDirectory(const std::filesystem::path& path);
  // No entry of that name may exist in the directory, dangling links included.
  static void requireAbsent(int directory, std::string_view name);
  // Closes after `error`; returns the error to raise (naming the close failure too, if any).
  static FluxKlein4BWeightError closeAfterFailure(int descriptor, const FluxKlein4BWeightError& error,
                                                  std::string_view path);
  // A regular file of 1 byte to 16 MiB, opened without following a final link and unchanged while
  // read. Throws `LumoraCore::CancellationError` when `stop` is requested between pieces.
  static std::string readMetadata(const std::filesystem::path& path, std::stop_token stop = {});
};

}  // namespace LumoraInference
