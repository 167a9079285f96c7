#include "LumoraWeights/LumoraWeightArchiveReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "LumoraWeights/ByteCursor.h"
#include "LumoraWeights/LumoraWeightArchiveFormat.h"
#include "SafeTensorsKit/TextKey.h"

namespace LumoraWeights {

namespace {

using E = LumoraWeightArchiveError;
using Format = LumoraWeightArchiveFormat;
using Cursor = ByteCursor<LumoraWeightArchiveError>;

constexpr std::uint64_t signedLimit = 1ULL << 63;

bool bytesEqual(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

std::string textOf(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Header {
  std::uint64_t headerLength;
  std::uint64_t indexEnd;
  std::uint64_t tensorCount;
  std::uint32_t payloadAlignment;
  std::string modelRevision;
};

Header readHeader(std::span<const std::uint8_t> file) {
  const std::uint64_t size = file.size();
  if (size < Format::headerSize) throw E::truncated();
  Cursor cursor(file, 0, size, E::truncated());
  std::span<const std::uint8_t> magic = cursor.bytes(8);
  if (!bytesEqual(magic, Format::magic) && !bytesEqual(magic, Format::legacyMagic)) throw E::invalidMagic();
  const std::uint32_t version = cursor.u32();
  if (version != Format::version) throw E::unsupportedVersion(version);
  Header header;
  header.headerLength = cursor.u32();
  const std::uint64_t indexOffset = cursor.u64();
  const std::uint64_t indexLength = cursor.u64();
  header.tensorCount = cursor.u64();
  header.payloadAlignment = cursor.u32();
  const std::uint64_t revisionLength = cursor.u32();
  const std::uint64_t sourceDigestLength = cursor.u32();
  std::span<const std::uint8_t> reserved = cursor.bytes(12);
  if (std::any_of(reserved.begin(), reserved.end(), [](std::uint8_t b) { return b != 0; })) {
    throw E::invalidHeader("Reserved header bytes are nonzero");
  }
  if (!Format::isValidAlignment(header.payloadAlignment)) throw E::invalidAlignment(header.payloadAlignment);
  if (header.tensorCount > std::numeric_limits<std::uint32_t>::max()) throw E::invalidHeader("Invalid tensor count");
  // Both lengths are 32-bit: the sum cannot wrap.
  if (header.headerLength != revisionLength + sourceDigestLength + Format::headerSize ||
      indexOffset != header.headerLength) {
    throw E::invalidHeader("Inconsistent header offsets");
  }
  if (__builtin_add_overflow(header.headerLength, indexLength, &header.indexEnd)) throw E::integerOverflow();
  if (indexLength < Format::indexHeaderSize || header.indexEnd > size || header.indexEnd >= signedLimit) {
    throw E::truncated();
  }
  std::span<const std::uint8_t> revision = cursor.bytes(revisionLength);
  cursor.skip(sourceDigestLength);
  if (cursor.position() != header.headerLength || !SafeTensorsKit::isValidUTF8(revision) || revision.empty() ||
      std::find(revision.begin(), revision.end(), 0) != revision.end()) {
    throw E::invalidHeader("Invalid model revision");
  }
  header.modelRevision = textOf(revision);
  return header;
}

// Byte order: unsigned bytes compared one by one, a prefix before its extensions.
bool lessBytes(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

LumoraWeightArchiveEntry readEntry(std::span<const std::uint8_t> file, Cursor& index, std::uint64_t indexEnd,
                                   std::uint32_t defaultAlignment, const std::string* previousName,
                                   std::unordered_set<std::string>& seenNames) {
  const std::uint64_t start = index.position();
  const std::uint64_t entryLength = index.u64();
  if (entryLength < Format::entryFixedSize) throw E::truncated();
  const std::uint64_t left = indexEnd - start;
  if (left == 0 || left < entryLength) throw E::truncated();
  // start + entryLength <= indexEnd < 2^63, so this cannot fail; it is checked all the same.
  std::uint64_t entryEnd = 0;
  if (__builtin_add_overflow(start, entryLength, &entryEnd) || entryEnd >= signedLimit) throw E::truncated();
  Cursor entry(file, index.position(), entryEnd, E::truncated());

  const std::uint64_t nameLength = entry.u32();
  const std::uint16_t dtypeCode = entry.u16();
  const std::uint16_t encodingCode = entry.u16();
  const std::uint64_t rank = entry.u32();
  const std::uint64_t originalRank = entry.u32();
  const std::uint64_t payloadOffset = entry.u64();
  const std::uint64_t payloadLength = entry.u64();
  const std::uint32_t alignment = entry.u32();
  const std::uint32_t quantizationFlag = entry.u32();
  const std::uint32_t groupSize = entry.u32();
  const std::uint16_t scaleCode = entry.u16();
  const std::uint16_t reserved = entry.u16();
  const std::uint64_t paddedColumns = entry.u64();

  if (reserved != 0 || rank > Format::maximumRank || originalRank > Format::maximumRank || rank != originalRank) {
    throw E::invalidRank("", rank);
  }
  // Every term is at most 2^32 + 8 * 128: no wrap.
  if (entryLength != Format::entryFixedSize + nameLength + 8 * (rank + originalRank)) throw E::truncated();
  if (entry.remaining() < nameLength) throw E::truncated();
  std::span<const std::uint8_t> nameBytes = entry.bytes(nameLength);
  if (!SafeTensorsKit::isValidUTF8(nameBytes)) throw E::invalidUTF8Name();
  std::string name = textOf(nameBytes);
  if (name.empty() || name.find('\0') != std::string::npos) throw E::invalidName(name);
  if (!seenNames.insert(SafeTensorsKit::textKey(name)).second) throw E::duplicateName(name);
  if (previousName != nullptr && !lessBytes(*previousName, name)) throw E::invalidHeader("Index names are not sorted");

  auto readDimensions = [&](std::uint64_t count) {
    std::vector<std::int64_t> dimensions;
    dimensions.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t value = entry.u64();
      if (value >= signedLimit) throw E::invalidDimension(name, std::numeric_limits<std::int64_t>::max());
      dimensions.push_back(static_cast<std::int64_t>(value));
    }
    return dimensions;
  };
  std::vector<std::int64_t> shape = readDimensions(rank);
  std::vector<std::int64_t> originalDimensions = readDimensions(originalRank);
  if (entry.position() != entryEnd) throw E::truncated();

  const auto dtype = dtypeFromArchiveCode(dtypeCode);
  if (!dtype) throw E::unsupportedDType(dtypeCode);
  const auto encoding = storageEncodingFromRawValue(encodingCode);
  if (!encoding) throw E::unsupportedStorageEncoding(encodingCode);
  std::optional<LumoraWeightQuantization> quantization;
  if (quantizationFlag == 1) {
    const auto scale = dtypeFromArchiveCode(scaleCode);
    if (!scale) throw E::unsupportedScaleDType(scaleCode);
    quantization = LumoraWeightQuantization{groupSize, *scale, paddedColumns};
  } else if (quantizationFlag == 0) {
    if (groupSize != 0 || scaleCode != 0 || paddedColumns != 0) throw E::invalidQuantization(name);
  } else {
    throw E::invalidQuantization(name);
  }

  LumoraWeightTensorDescriptor descriptor(name, *dtype, shape, payloadLength, *encoding, originalDimensions, alignment,
                                          quantization);
  descriptor.validate(defaultAlignment);

  std::uint64_t payloadEnd = 0;
  if (__builtin_add_overflow(payloadOffset, payloadLength, &payloadEnd)) throw E::integerOverflow();
  if (payloadOffset < indexEnd || payloadOffset % alignment != 0) throw E::invalidPayloadRange(name);
  if (payloadEnd > file.size()) throw E::truncated();

  index.skip(entryEnd - index.position());
  LumoraWeightArchiveEntry out;
  out.name = std::move(name);
  out.sourceDType = *dtype;
  out.shape = std::move(shape);
  out.payloadOffset = payloadOffset;
  out.payloadLength = payloadLength;
  out.storageEncoding = *encoding;
  out.originalDimensions = std::move(originalDimensions);
  out.alignment = alignment;
  out.quantization = quantization;
  return out;
}

void checkOverlaps(const std::vector<LumoraWeightArchiveEntry>& entries) {
  std::vector<const LumoraWeightArchiveEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const LumoraWeightArchiveEntry* a, const LumoraWeightArchiveEntry* b) {
    if (a->payloadOffset != b->payloadOffset) return a->payloadOffset < b->payloadOffset;
    if (a->payloadLength != b->payloadLength) return a->payloadLength < b->payloadLength;
    return lessBytes(a->name, b->name);
  });
  const LumoraWeightArchiveEntry* holder = nullptr;
  std::uint64_t holderEnd = 0;
  for (const LumoraWeightArchiveEntry* e : sorted) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(e->payloadOffset, e->payloadLength, &end)) throw E::integerOverflow();
    if (e->payloadLength != 0 && holder != nullptr && e->payloadOffset < holderEnd) {
      throw E::overlappingPayloads(holder->name, e->name);
    }
    if (holder == nullptr || end > holderEnd) {
      holder = e;
      holderEnd = end;
    }
  }
}

}  // namespace

LumoraWeightArchiveReader::LumoraWeightArchiveReader(const std::filesystem::path& url) : url_(url) {
  mapping_ = ReadOnlyMapping::open(url);
  const std::span<const std::uint8_t> file = mapping_->bytes();
  const Header header = readHeader(file);

  Cursor index(file, header.headerLength, header.indexEnd, E::truncated());
  std::span<const std::uint8_t> magic = index.bytes(8);
  if (!bytesEqual(magic, Format::indexMagic) && !bytesEqual(magic, Format::legacyIndexMagic)) throw E::invalidIndexMagic();
  const std::uint32_t version = index.u32();
  if (version != Format::version) throw E::unsupportedVersion(version);
  const std::uint32_t count = index.u32();
  if (count != header.tensorCount) throw E::invalidHeader("Index tensor count mismatch");

  std::vector<LumoraWeightArchiveEntry> entries;
  std::unordered_set<std::string> seenNames;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string* previous = entries.empty() ? nullptr : &entries.back().name;
    entries.push_back(readEntry(file, index, header.indexEnd, header.payloadAlignment, previous, seenNames));
  }
  if (index.position() != header.indexEnd) throw E::invalidHeader("Trailing index bytes");
  checkOverlaps(entries);

  modelRevision_ = header.modelRevision;
  payloadAlignment_ = header.payloadAlignment;
  fileSize_ = file.size();
  entries_ = std::move(entries);
  entriesByName_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) entriesByName_.emplace(SafeTensorsKit::textKey(entries_[i].name), i);
}

const LumoraWeightArchiveEntry& LumoraWeightArchiveReader::lookup(std::string_view name) const {
  auto it = entriesByName_.find(SafeTensorsKit::textKey(name));
  if (it == entriesByName_.end()) throw E::invalidName(std::string(name));
  return entries_[it->second];
}

LumoraWeightArchiveEntry LumoraWeightArchiveReader::entry(std::string_view name) const { return lookup(name); }

std::span<const std::uint8_t> LumoraWeightArchiveReader::payloadBytes(const LumoraWeightArchiveEntry& entry) const {
  constexpr std::uint64_t largestWord = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (entry.payloadOffset > largestWord || entry.payloadLength > largestWord) throw E::integerOverflow();
  const std::uint64_t count = static_cast<std::uint64_t>(mapping_->count());
  if (entry.payloadOffset > count || entry.payloadLength > count - entry.payloadOffset) {
    throw E::invalidPayloadRange(entry.name);
  }
  if (entry.payloadLength == 0) return {};
  return mapping_->bytes().subspan(static_cast<std::size_t>(entry.payloadOffset),
                                   static_cast<std::size_t>(entry.payloadLength));
}

LumoraUniSVQ2CPUProjection LumoraWeightArchiveReader::uniSVQ2Projection(std::string_view name) const {
  const LumoraWeightArchiveEntry& entry = lookup(name);
  if (entry.storageEncoding != LumoraWeightStorageEncoding::unisvq2) throw LumoraUniSVQ2CPUError::invalidContainer();
  std::span<const std::uint8_t> payload = payloadBytes(entry);
  const std::vector<std::uint8_t> owned(payload.begin(), payload.end());
  return LumoraUniSVQ2CPUProjection(owned);
}

}  // namespace LumoraWeights
