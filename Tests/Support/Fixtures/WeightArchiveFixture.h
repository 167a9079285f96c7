#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightArchiveWriter.h"

namespace TestFixtures {

// A producer that streams `bytes` in chunks as large as each budget allows.
LumoraWeights::LumoraWeightByteProducer bytesProducer(std::vector<std::uint8_t> bytes);

// A tensor input whose payload is `bytes`.
LumoraWeights::LumoraWeightArchiveTensorInput payloadInput(LumoraWeights::LumoraWeightTensorDescriptor descriptor,
                                                           std::vector<std::uint8_t> bytes);

// A `raw` input of `dtype` with the element bytes of `values` (see encodeElements).
LumoraWeights::LumoraWeightArchiveTensorInput rawInput(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                                       std::vector<std::int64_t> shape, const std::vector<float>& values,
                                                       std::optional<std::uint32_t> alignment = std::nullopt);
// A `raw` input of seeded uniform values in [-scale, scale).
LumoraWeights::LumoraWeightArchiveTensorInput seededRawInput(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                                             std::vector<std::int64_t> shape, std::uint64_t seed,
                                                             float scale = 1.0f);

// Writes an archive with the writer (maximum chunk 4096 bytes).
void writeArchive(const std::filesystem::path& path, const std::vector<LumoraWeights::LumoraWeightArchiveTensorInput>& inputs,
                  const std::string& revision = "fixture-rev", std::uint32_t payloadAlignment = 4096);

// Byte offsets inside a well-formed archive, for tests that bend one field: the start of index
// entry `i` (walking the entry lengths) and the fields of the fixed 64-byte entry part.
std::uint64_t archiveIndexOffset(const std::vector<std::uint8_t>& archive);
std::uint64_t archiveEntryOffset(const std::vector<std::uint8_t>& archive, std::size_t i);
namespace ArchiveEntryField {
inline constexpr std::uint64_t entryLength = 0, nameLength = 8, dtype = 12, encoding = 14, rank = 16, originalRank = 20,
                               payloadOffset = 24, payloadLength = 32, alignment = 40, quantizationFlag = 44,
                               groupSize = 48, scaleDType = 52, reserved = 54, paddedColumns = 56, name = 64;
}
namespace ArchiveHeaderField {
inline constexpr std::uint64_t magic = 0, version = 8, headerLength = 12, indexOffset = 16, indexLength = 24,
                               tensorCount = 32, payloadAlignment = 40, revisionLength = 44, sourceDigestLength = 48,
                               reserved = 52;
}
void patchLittleEndian(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t value, int byteCount);
std::uint64_t readLittleEndian(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, int byteCount);

}  // namespace TestFixtures
