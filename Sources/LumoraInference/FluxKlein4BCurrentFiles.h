#pragma once
// File identity stamps, identity-proven directory opens, the absence check, the bounded metadata
// read, and the exclusive metadata writes and staged-entry proofs of the current-model and head
// files. Every failure is a `FluxKlein4BWeightError`. Stamps hold Linux's widths: a 64-bit device
// number and 32-bit mode bits. No function keeps state or takes a lock; descriptors returned are
// the caller's to close.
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
    bool isSymbolicLink() const;
    // Device, inode and mode: what a directory keeps while entries come and go.
    bool sameIdentity(const Stamp& other) const {
      return device == other.device && inode == other.inode && mode == other.mode;
    }
    std::uint32_t permissionBits() const { return mode & 0777; }
  };

  static constexpr std::int64_t maximumMetadataBytes = 16 * 1024 * 1024;

  // The words of one bounded metadata read. The publisher's side and the Fast lane's side read
  // the same way but report in their own sentences; each has one table.
  struct MetadataReadMessages {
    std::string_view open;              // POSIX failure word of the open
    std::string_view inspectOpen;       // POSIX failure word of the first fstat; empty: "Inspect descriptor" + number
    std::string_view inspectRead;       // POSIX failure word of the second fstat; empty: as above
    std::string_view notSmallRegular;   // followed by the path
    std::string_view endedEarly;        // followed by the path; empty: an empty read counts as a change
    std::string_view changed;           // followed by the path
    std::string_view pathNotRegular;    // followed by the path; empty: the path's stamp is only compared
    bool cancelBetweenPieces = true;
  };
  // "Metadata must be a nonempty regular file at most16MiB: ", "Metadata changed while reading: ".
  static const MetadataReadMessages publisherMessages;
  // "Model metadata must be a nonempty regular file, at most 16 MiB: ", "Model metadata changed while reading: ".
  static const MetadataReadMessages fastLaneMessages;

  struct StampedMetadata {
    std::string bytes;
    Stamp stamp;  // of the open descriptor before the read, equal to every later stamp
  };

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
  static int openDirectory(const std::filesystem::path& path) { return openRealDirectory(path); }
  // Opens the child directory `name` only while it has `expected`'s device, inode and mode.
  static int openDirectory(int directory, std::string_view name, const Stamp& expected);
  // No entry of that name may exist in the directory, dangling links included.
  static void requireAbsent(int directory, std::string_view name);
  // Closes after `error`; returns the error to raise (naming the close failure too, if any).
  static FluxKlein4BWeightError closeAfterFailure(int descriptor, const FluxKlein4BWeightError& error,
                                                  std::string_view path);
  // A regular file of 1 byte to 16 MiB, opened without following a final link and unchanged while
  // read. Throws `LumoraCore::CancellationError` when `stop` is requested between pieces.
  static std::string readMetadata(const std::filesystem::path& path, std::stop_token stop = {});
  // The read on a descriptor the caller opened (and closes).
  static std::string readMetadata(int descriptor, const std::filesystem::path& path, std::stop_token stop = {});
  // The one bounded read behind both sides: opens `path` without following a final link, reads at
  // most its size + 1 bytes and proves by stamps that the bytes are one unchanged regular file.
  static StampedMetadata readStampedMetadata(const std::filesystem::path& path, const MetadataReadMessages& messages,
                                             std::stop_token stop = {});

  // Creates `name` exclusively (0600, no link followed), writes every byte and syncs it. A
  // failure leaves the created entry for the caller's stage to account for.
  static void writeMetadata(std::string_view bytes, int directory, std::string_view name, std::stop_token stop = {});
  // Proves that the staged regular file `name` holds exactly `expected` and kept its identity.
  static void verifyMetadata(std::string_view expected, int directory, std::string_view name,
                             std::stop_token stop = {});
  // Proves that `name` is a symbolic link whose text is exactly `target` and kept its identity.
  static void verifyLink(std::string_view target, int directory, std::string_view name);
};

}  // namespace LumoraInference
