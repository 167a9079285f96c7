#pragma once
// The one bounded reader of small pack metadata files (manifests, contracts, download
// inventories), and the companion metadata container in which the application ships its
// expected manifests (files whose names end in ".lumeta"):
//
//   offset 0   8 bytes  "LUMOMETA"
//   offset 8   8 bytes  payload length L, unsigned little-endian, 1 <= L <= 1 MiB
//   offset 16  L bytes  the payload (a JSON text), each byte XOR `metadataMaskByte`
//
// Files are opened without following a final symbolic link and checked through the open
// descriptor, so what is checked is what is read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "LumoraCore/LumoraRuntimeIdentifier.h"

namespace Lumora {

inline constexpr std::uint64_t maximumMetadataBytes = 1048576;
inline constexpr std::uint64_t metadataContainerHeaderBytes = 16;
inline constexpr std::string_view metadataContainerMagic = "LUMOMETA";
inline constexpr std::string_view metadataContainerExtension = ".lumeta";
// The system's one mask for stored literals and container payloads.
inline constexpr std::uint8_t metadataMaskByte = LumoraCore::LumoraRuntimeIdentifier::mask;

// Reads a metadata file whole and returns its bytes (a container's unmasked payload). Errors
// (`NativeModelPackError`): no item gives `missingFile` and a symbolic link `symbolicLink`, both
// with the full path; anything but a regular file of 1 byte to 1 MiB (1 MiB + 16 bytes for a
// container), a file that grew past that while being read, or a malformed container gives
// `invalidInventory`. Other system failures throw `Platform::FileSystemError`.
std::string readPackMetadata(const std::filesystem::path& path);

// `readPackMetadata` over a descriptor the caller opened (without following links); `path`
// names the file in errors and decides whether it is a container.
std::string readPackMetadata(int fd, const std::filesystem::path& path);

// Whether `path` names a container (its extension is exactly ".lumeta").
bool isMetadataContainerPath(const std::filesystem::path& path);

// `bytes` unchanged when `isContainer` is false; else the checked, unmasked payload. Throws
// `NativeModelPackError::invalidInventory` for a malformed container.
std::string openMetadataContainer(std::string_view bytes, bool isContainer);

// Each byte XOR the mask byte; its own inverse.
std::string unmaskMetadataPayload(std::string_view payload);

// Wraps a payload of 1 byte to 1 MiB into a container; throws
// `NativeModelPackError::invalidInventory` for any other size.
std::string makeMetadataContainer(std::string_view payload);

// The regular-file flag, symbolic-link flag and size of a listed pack file, read without
// following links; for a symbolic link into the shared model store, the values of its target.
struct PackFileValues {
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  std::uint64_t size = 0;
};

// Throws `NativeModelPackError::symbolicLink(listedPath)` for a link that does not lead into
// the shared model store, and `Platform::FileSystemError` when the item cannot be read (a
// missing file included).
PackFileValues packFileValues(const std::filesystem::path& location, const std::string& listedPath);

}  // namespace Lumora
