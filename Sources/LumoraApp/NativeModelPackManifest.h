#pragma once
// The manifest "native-model-pack.json" of a native model pack: every file of the pack with its
// exact size, the production precisions the pack was built for and the pack's identity. An
// installed pack is usable only when its manifest equals the shipped one field for field.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

namespace Lumora {

struct NativeModelPackManifest {
  // One file of a pack; also the file entry of every download descriptor.
  struct FileEntry {
    std::string path;  // relative to the pack folder, "/" between pieces
    std::uint64_t bytes = 0;
    std::string role;  // the producer's name for the file; compared, never checked

    static FileEntry fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const FileEntry&) const = default;
  };

  struct Production {
    std::string dit;
    std::string text;
    std::string vae;
    std::string metal;

    static Production fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Production&) const = default;
  };

  std::string schema;
  std::string version;  // also the preferred name of the pack's folder
  std::uint64_t totalBytes = 0;
  std::vector<FileEntry> files;
  Production production;
  std::string redistributionGate;

  static constexpr std::string_view fileName = "native-model-pack.json";
  static constexpr std::string_view schemaIdentifier = "lumora.native-model-pack.v1";
  static constexpr std::string_view promotedDit = "int8-pc-w8a8";
  static constexpr std::string_view promotedText = "int8-g32";
  static constexpr std::string_view promotedVae = "bf16";
  static constexpr std::string_view promotedMetal = "4.1";

  // Throws the first broken rule as a `NativeModelPackError`: the schema (`unsupportedSchema`),
  // the production precisions (`unpromotedPrecision`), the file list (`invalidInventory`: empty,
  // a repeated path, a path that is empty, absolute, ends in "/", has an empty, "." or ".." piece
  // or does not start with "runtime" or "weights", sizes that overflow 64 bits) and the total
  // (`totalBytesMismatch`).
  void validate() const;

  // Parses and decodes a manifest document; throws `Platform::Json::DecodingError`.
  static NativeModelPackManifest decode(std::string_view bytes);

  static NativeModelPackManifest fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const NativeModelPackManifest&) const = default;
};

}  // namespace Lumora
