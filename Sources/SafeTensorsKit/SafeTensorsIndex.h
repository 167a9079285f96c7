#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SafeTensorsKit/SafeTensorsError.h"

namespace SafeTensorsKit {

// The index document of a checkpoint split over several safetensors files: "weight_map" maps
// each tensor name to the relative path of its shard. Checked strictly at construction (no
// repeated tensor names, no unsafe shard paths); immutable afterwards. Opening the shards is
// the caller's business, with `SafeTensorsFile`.
class SafeTensorsIndex {
 public:
  // Reads the whole document; an unreadable file is `invalidIndex` with the system's reason.
  explicit SafeTensorsIndex(const std::filesystem::path& url);
  // Throws `invalidIndex`, `duplicateTensorName` or `invalidShardPath`.
  SafeTensorsIndex(std::span<const std::uint8_t> data, std::optional<std::filesystem::path> sourceURL);

  const std::map<std::string, std::string>& weightMap() const { return weightMap_; }
  const std::optional<std::filesystem::path>& sourceURL() const { return sourceURL_; }

  // The shard path exactly as the document gives it. Throws `tensorNotFound`.
  std::string shardPath(std::string_view tensorName) const;

  // The shard file under `baseDirectory` (else the folder holding `sourceURL`), proved to lie
  // inside that folder after lexical resolution of "." and "..". Throws `tensorNotFound`,
  // `invalidIndex` (no folder to resolve against) or `invalidShardPath`.
  std::filesystem::path shardURL(std::string_view tensorName,
                                 const std::optional<std::filesystem::path>& baseDirectory = std::nullopt) const;

  // Throws `invalidShardPath` with `path` when it is empty, holds NUL, or (after percent-decoding
  // and turning backslashes into slashes) is absolute, has a URL scheme, or has an empty, "."
  // or ".." piece.
  static void validateShardPath(const std::string& path);

 private:
  std::map<std::string, std::string> weightMap_;
  std::optional<std::filesystem::path> sourceURL_;
};

}  // namespace SafeTensorsKit
