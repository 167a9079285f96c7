#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "LumoraWeights/LumoraUniSVQ2CPUProjection.h"
#include "LumoraWeights/LumoraWeightArchiveEntry.h"
#include "LumoraWeights/LumoraWeightArchiveError.h"
#include "LumoraWeights/ReadOnlyMapping.h"

namespace LumoraWeights {

// Reads the system's own weight archive: maps it whole and read-only, checks the header and
// every index entry completely, then serves entries by name and payload bytes straight from the
// mapping. Immutable after construction and safe to share between threads. A reference type:
// keep it (e.g. in a `std::shared_ptr`) for as long as anything uses its payload bytes.
class LumoraWeightArchiveReader {
 public:
  // Throws `LumoraWeightArchiveError`; the first failing check decides the case.
  explicit LumoraWeightArchiveReader(const std::filesystem::path& url);
  LumoraWeightArchiveReader(const LumoraWeightArchiveReader&) = delete;
  LumoraWeightArchiveReader& operator=(const LumoraWeightArchiveReader&) = delete;

  const std::filesystem::path& url() const { return url_; }
  const std::string& modelRevision() const { return modelRevision_; }
  std::uint32_t payloadAlignment() const { return payloadAlignment_; }
  // In index order (ascending by name bytes).
  const std::vector<LumoraWeightArchiveEntry>& entries() const { return entries_; }
  std::uint64_t fileSize() const { return fileSize_; }
  const std::shared_ptr<const ReadOnlyMapping>& mapping() const { return mapping_; }

  // Names compare as text. Throws `invalidName` for a name the archive lacks.
  LumoraWeightArchiveEntry entry(std::string_view name) const;

  // Calls `body` once with the entry's payload bytes inside the mapping (no copy); the span is
  // valid only during the call. Throws `invalidName`, `integerOverflow`, `invalidPayloadRange`;
  // the body's own errors pass through.
  template <class Body>
  auto withPayload(std::string_view name, Body&& body) const
      -> std::invoke_result_t<Body, std::span<const std::uint8_t>> {
    return std::forward<Body>(body)(payloadBytes(lookup(name)));
  }

  // Decodes a `unisvq2` entry's container (a copy of its payload). Another encoding throws
  // `LumoraUniSVQ2CPUError::invalidContainer`; the decoder's errors pass through.
  LumoraUniSVQ2CPUProjection uniSVQ2Projection(std::string_view name) const;

 private:
  const LumoraWeightArchiveEntry& lookup(std::string_view name) const;
  std::span<const std::uint8_t> payloadBytes(const LumoraWeightArchiveEntry& entry) const;

  std::filesystem::path url_;
  std::string modelRevision_;
  std::uint32_t payloadAlignment_ = 1;
  std::vector<LumoraWeightArchiveEntry> entries_;
  std::uint64_t fileSize_ = 0;
  std::shared_ptr<const ReadOnlyMapping> mapping_;
  // Text key (see SafeTensorsKit::textKey) to position in `entries_`.
  std::unordered_map<std::string, std::size_t> entriesByName_;
};

}  // namespace LumoraWeights
