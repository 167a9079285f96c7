#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Support/ErrorPrinting.h"
#include "Support/Fixtures/SafeTensorsBuilder.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/UniSVQ2ContainerBuilder.h"
#include "Support/Fixtures/WeightArchiveFixture.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraWeights;
using SafeTensorsKit::SafeTensorDType;
using namespace TestFixtures;
namespace H = TestFixtures::ArchiveHeaderField;
namespace F = TestFixtures::ArchiveEntryField;

namespace {

using E = LumoraWeightArchiveError;

std::optional<E> openError(const std::vector<std::uint8_t>& bytes) {
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "w.lwa", bytes);
  try {
    LumoraWeightArchiveReader reader(dir / "w.lwa");
    return std::nullopt;
  } catch (const E& error) {
    return error;
  }
}

std::vector<std::uint8_t> archiveBytes(const std::vector<LumoraWeightArchiveTensorInput>& inputs,
                                       std::uint32_t alignment = 4096, const std::string& revision = "rev-1") {
  TestSupport::TemporaryDirectory dir;
  writeArchive(dir / "a.lwa", inputs, revision, alignment);
  return readBytes(dir / "a.lwa");
}

// The standard three-tensor archive the corruption tests bend: "a" (bf16 [2,3]), "b" (u8 [5],
// alignment 1) and "c" (f32 [4]).
std::vector<std::uint8_t> standardArchive() {
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  inputs.push_back(seededRawInput("c", SafeTensorDType::f32, {4}, 3));
  inputs.push_back(seededRawInput("a", SafeTensorDType::bf16, {2, 3}, 1));
  inputs.push_back(rawInput("b", SafeTensorDType::u8, {5}, {1, 2, 3, 4, 5}, 1));
  return archiveBytes(inputs);
}

}  // namespace

TEST(WeightArchiveReader, ReadsBackWhatTheWriterWrote) {
  TestSupport::TemporaryDirectory dir;
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  std::map<std::string, std::vector<std::uint8_t>> payloads;
  auto add = [&](LumoraWeightTensorDescriptor d, std::vector<std::uint8_t> bytes) {
    payloads[d.name] = bytes;
    inputs.push_back(payloadInput(std::move(d), std::move(bytes)));
  };
  std::uint64_t seed = 1;
  for (SafeTensorDType dtype : SafeTensorsKit::allSafeTensorDTypes) {
    SeededValues random(seed++);
    add(LumoraWeightTensorDescriptor("raw." + std::string(SafeTensorsKit::rawValue(dtype)), dtype, {3, 7}, 0,
                                     LumoraWeightStorageEncoding::raw),
        encodeElements(dtype, random.uniforms(21, 50.0f)));
  }
  add(LumoraWeightTensorDescriptor("scalar", SafeTensorDType::f32, {}, 0, LumoraWeightStorageEncoding::raw, std::nullopt, 1),
      encodeElements(SafeTensorDType::f32, {1.5f}));
  add(LumoraWeightTensorDescriptor("q8", SafeTensorDType::bf16, {3, 40}, 0, LumoraWeightStorageEncoding::groupwiseInt8,
                                   std::nullopt, std::nullopt, LumoraWeightQuantization{32, SafeTensorDType::f16, 64}),
      std::vector<std::uint8_t>(3 * 64 + 3 * 2 * 2, 0x5A));
  const std::vector<std::uint8_t> container = UniSVQ2ContainerBuilder::seeded("proj", 128, 128, 9, {}).bytes();
  add(LumoraWeightTensorDescriptor("proj", SafeTensorDType::bf16, {128, 128}, 0, LumoraWeightStorageEncoding::unisvq2,
                                   std::nullopt, 16384, LumoraWeightQuantization{128, SafeTensorDType::f32, 128}),
      container);
  writeArchive(dir / "m.lwa", inputs, "model@1234", 4096);

  LumoraWeightArchiveReader reader(dir / "m.lwa");
  EXPECT_EQ(reader.url(), dir / "m.lwa");
  EXPECT_EQ(reader.modelRevision(), "model@1234");
  EXPECT_EQ(reader.payloadAlignment(), 4096u);
  EXPECT_EQ(reader.fileSize(), std::filesystem::file_size(dir / "m.lwa"));
  ASSERT_EQ(reader.entries().size(), inputs.size());
  for (std::size_t i = 1; i < reader.entries().size(); ++i) EXPECT_LT(reader.entries()[i - 1].name, reader.entries()[i].name);

  for (const auto& input : inputs) {
    const auto& d = input.descriptor;
    LumoraWeightArchiveEntry e = reader.entry(d.name);
    EXPECT_EQ(e.sourceDType, d.sourceDType) << d.name;
    EXPECT_EQ(e.shape, d.shape);
    EXPECT_EQ(e.originalDimensions, d.originalDimensions);
    EXPECT_EQ(e.storageEncoding, d.storageEncoding);
    EXPECT_EQ(e.payloadLength, d.payloadLength);
    EXPECT_EQ(e.quantization, d.quantization);
    EXPECT_EQ(e.alignment, d.alignment.value_or(4096u));
    EXPECT_EQ(e.payloadOffset % e.alignment, 0u);
    reader.withPayload(d.name, [&](std::span<const std::uint8_t> bytes) {
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), payloads[d.name]) << d.name;
      if (!bytes.empty()) {
        EXPECT_EQ(bytes.data(), reader.mapping()->address() + e.payloadOffset);  // no copy
      }
    });
  }
  EXPECT_EQ(reader.uniSVQ2Projection("proj").denseWeights(), LumoraUniSVQ2CPUProjection(container).denseWeights());
  try {
    reader.uniSVQ2Projection("scalar");
    ADD_FAILURE();
  } catch (const LumoraUniSVQ2CPUError& error) {
    EXPECT_EQ(error, LumoraUniSVQ2CPUError::invalidContainer());
  }
}

TEST(WeightArchiveReader, MissingNamesAreInvalidNames) {
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "a.lwa", standardArchive());
  LumoraWeightArchiveReader reader(dir / "a.lwa");
  for (const char* name : {"d", "", "A"}) {
    try {
      reader.entry(name);
      ADD_FAILURE();
    } catch (const E& error) {
      EXPECT_EQ(error, E::invalidName(name));
    }
    try {
      reader.withPayload(name, [](std::span<const std::uint8_t>) {});
      ADD_FAILURE();
    } catch (const E& error) {
      EXPECT_EQ(error, E::invalidName(name));
    }
  }
  try {
    reader.uniSVQ2Projection("d");
    ADD_FAILURE();
  } catch (const E& error) {
    EXPECT_EQ(error, E::invalidName("d"));
  }
}

TEST(WeightArchiveReader, FileErrors) {
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "empty", {});
  for (const auto& [path, code] : {std::pair{dir / "empty", EINVAL}, std::pair{dir / "missing", ENOENT}}) {
    try {
      LumoraWeightArchiveReader reader(path);
      ADD_FAILURE();
    } catch (const E& error) {
      EXPECT_EQ(error, E::io(path.string(), code));
    }
  }
  const std::vector<std::uint8_t> valid = standardArchive();
  for (std::size_t size : {1, 8, 63}) {
    EXPECT_EQ(openError(std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size))), E::truncated());
  }
}

TEST(WeightArchiveReader, HeaderAndIndexChecksInOrder) {
  const std::vector<std::uint8_t> valid = standardArchive();
  const std::uint64_t index = archiveIndexOffset(valid);
  const std::uint64_t a = archiveEntryOffset(valid, 0);
  const std::uint64_t b = archiveEntryOffset(valid, 1);
  struct Case {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> bend;
    std::optional<E> expected;
  };
  auto set = [](std::uint64_t offset, std::uint64_t value, int size) {
    return [=](std::vector<std::uint8_t>& bytes) { patchLittleEndian(bytes, offset, value, size); };
  };
  auto text = [](std::uint64_t offset, std::string value) {
    return [=](std::vector<std::uint8_t>& bytes) { std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)); };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"legacy magic", text(0, "ORVAWGHT"), std::nullopt},
      {"legacy index magic", text(index, "ORVAINDX"), std::nullopt},
      {"magic", text(0, "LUMOWGHX"), E::invalidMagic()},
      {"version", set(H::version, 2, 4), E::unsupportedVersion(2)},
      {"reserved header byte", set(H::reserved + 11, 1, 1), E::invalidHeader("Reserved header bytes are nonzero")},
      {"header alignment 8192", set(H::payloadAlignment, 8192, 4), E::invalidAlignment(8192)},
      {"tensor count 2^32", set(H::tensorCount, 1ULL << 32, 8), E::invalidHeader("Invalid tensor count")},
      {"header length", set(H::headerLength, 64 + 5 + 1, 4), E::invalidHeader("Inconsistent header offsets")},
      {"index offset", set(H::indexOffset, 64 + 5 + 1, 8), E::invalidHeader("Inconsistent header offsets")},
      {"revision length", set(H::revisionLength, 4, 4), E::invalidHeader("Inconsistent header offsets")},
      {"index end wraps", set(H::indexLength, ~0ULL, 8), E::integerOverflow()},
      {"index shorter than its header", set(H::indexLength, 15, 8), E::truncated()},
      {"index past the file", set(H::indexLength, 1ULL << 40, 8), E::truncated()},
      {"index end of 2^63", set(H::indexLength, (1ULL << 63) - 69, 8), E::truncated()},
      {"revision with NUL", set(64 + 2, 0, 1), E::invalidHeader("Invalid model revision")},
      {"revision not UTF-8", set(64 + 2, 0xFF, 1), E::invalidHeader("Invalid model revision")},
      {"index magic", text(index, "LUMOIDX!"), E::invalidIndexMagic()},
      {"index version", set(index + 8, 3, 4), E::unsupportedVersion(3)},
      {"index count", set(index + 12, 2, 4), E::invalidHeader("Index tensor count mismatch")},
      {"entry reserved field", set(a + F::reserved, 1, 2), E::invalidRank("", 2)},
      {"rank 65", set(a + F::rank, 65, 4), E::invalidRank("", 65)},
      {"original rank differs", set(a + F::originalRank, 1, 4), E::invalidRank("", 2)},
      {"entry shorter than its fixed part", set(a + F::entryLength, 63, 8), E::truncated()},
      {"entry longer than the index", set(a + F::entryLength, 100000, 8), E::truncated()},
      {"entry length disagrees", set(a + F::entryLength, 64 + 1 + 32 + 8, 8), E::truncated()},
      {"name not UTF-8", set(a + F::name, 0xC3, 1), E::invalidUTF8Name()},
      {"name with NUL", set(a + F::name, 0, 1), E::invalidName(std::string(1, '\0'))},
      {"same name twice", set(b + F::name, 'a', 1), E::duplicateName("a")},
      {"names out of order", set(a + F::name, 'd', 1), E::invalidHeader("Index names are not sorted")},
      {"dimension of 2^63", set(a + F::name + 1, 1ULL << 63, 8),
       E::invalidDimension("a", std::numeric_limits<std::int64_t>::max())},
      {"dtype code 9", set(a + F::dtype, 9, 2), E::unsupportedDType(9)},
      {"dtype code 0", set(a + F::dtype, 0, 2), E::unsupportedDType(0)},
      {"encoding code 6", set(a + F::encoding, 6, 2), E::unsupportedStorageEncoding(6)},
      {"encoding code 0", set(a + F::encoding, 0, 2), E::unsupportedStorageEncoding(0)},
      {"scale code 9",
       [=](auto& bytes) {
         patchLittleEndian(bytes, a + F::quantizationFlag, 1, 4);
         patchLittleEndian(bytes, a + F::scaleDType, 9, 2);
       },
       E::unsupportedScaleDType(9)},
      {"raw entry with quantisation",
       [=](auto& bytes) {
         patchLittleEndian(bytes, a + F::quantizationFlag, 1, 4);
         patchLittleEndian(bytes, a + F::scaleDType, 2, 2);
       },
       E::invalidQuantization("a")},
      {"stray group size", set(a + F::groupSize, 32, 4), E::invalidQuantization("a")},
      {"stray padded columns", set(a + F::paddedColumns, 32, 8), E::invalidQuantization("a")},
      {"quantisation flag 2", set(a + F::quantizationFlag, 2, 4), E::invalidQuantization("a")},
      {"length mismatch", set(a + F::payloadLength, 13, 8), E::payloadLengthMismatch("a", 12, 13)},
      {"entry alignment 8192", set(a + F::alignment, 8192, 4), E::invalidAlignment(8192)},
      {"misaligned payload", set(a + F::payloadOffset, 8193, 8), E::invalidPayloadRange("a")},
      {"payload inside the index", set(b + F::payloadOffset, index, 8), E::invalidPayloadRange("b")},
      {"payload past the file", set(b + F::payloadOffset, 1ULL << 40, 8), E::truncated()},
      {"payload end wraps", set(b + F::payloadOffset, ~0ULL - 2, 8), E::integerOverflow()},
      {"payloads overlap", set(b + F::payloadOffset, 4096 + 11, 8), E::overlappingPayloads("a", "b")},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = valid;
    c.bend(bytes);
    EXPECT_EQ(openError(bytes), c.expected) << c.label;
  }
}

TEST(WeightArchiveReader, PayloadPlacementAtTheEdges) {
  // With alignment 1 a payload may start exactly at the index end, not a byte earlier.
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  inputs.push_back(rawInput("a", SafeTensorDType::u8, {10}, std::vector<float>(10, 1.0f), 1));
  inputs.push_back(rawInput("b", SafeTensorDType::u8, {15}, std::vector<float>(15, 2.0f), 1));
  inputs.push_back(rawInput("z", SafeTensorDType::u8, {0}, {}, 1));
  std::vector<std::uint8_t> valid = archiveBytes(inputs, 1);
  valid.resize(valid.size() + 2000, 0);  // unclaimed bytes behind the payloads are allowed
  const std::uint64_t indexEnd = archiveIndexOffset(valid) + readLittleEndian(valid, H::indexLength, 8);
  const std::uint64_t a = archiveEntryOffset(valid, 0), b = archiveEntryOffset(valid, 1), z = archiveEntryOffset(valid, 2);
  EXPECT_EQ(readLittleEndian(valid, a + F::payloadOffset, 8), indexEnd);
  EXPECT_EQ(openError(valid), std::nullopt);

  std::vector<std::uint8_t> early = valid;
  patchLittleEndian(early, a + F::payloadOffset, indexEnd - 1, 8);
  EXPECT_EQ(openError(early), E::invalidPayloadRange("a"));

  // a: 10 bytes at 1000, b: 15 bytes at 1005; an empty payload at 1005 conflicts with nothing.
  std::vector<std::uint8_t> bytes = valid;
  patchLittleEndian(bytes, a + F::payloadOffset, 1000, 8);
  patchLittleEndian(bytes, z + F::payloadOffset, 1005, 8);
  EXPECT_EQ(openError(bytes), std::nullopt);
  patchLittleEndian(bytes, b + F::payloadOffset, 1005, 8);
  EXPECT_EQ(openError(bytes), E::overlappingPayloads("a", "b"));
}

TEST(WeightArchiveReader, EmptyIndexAndTrailingBytes) {
  std::vector<std::uint8_t> bytes = archiveBytes({});
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "e", bytes);
  EXPECT_TRUE(LumoraWeightArchiveReader(dir / "e").entries().empty());
  bytes.push_back(0);
  patchLittleEndian(bytes, H::indexLength, 17, 8);
  EXPECT_EQ(openError(bytes), E::invalidHeader("Trailing index bytes"));
}

TEST(WeightArchiveReader, SkipsTheSourceDigestBlock) {
  // Insert a 7-byte digest block behind the revision and move everything after it.
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  inputs.push_back(rawInput("w", SafeTensorDType::u8, {3}, {7, 8, 9}, 1));
  std::vector<std::uint8_t> bytes = archiveBytes(inputs);
  const std::uint64_t headerLength = readLittleEndian(bytes, H::headerLength, 4);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(headerLength), {'D', 'I', 'G', 'E', 'S', 'T', '!'});
  patchLittleEndian(bytes, H::headerLength, headerLength + 7, 4);
  patchLittleEndian(bytes, H::indexOffset, headerLength + 7, 8);
  patchLittleEndian(bytes, H::sourceDigestLength, 7, 4);
  const std::uint64_t w = archiveEntryOffset(bytes, 0);
  patchLittleEndian(bytes, w + F::payloadOffset, readLittleEndian(bytes, w + F::payloadOffset, 8) + 7, 8);
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "d", bytes);
  LumoraWeightArchiveReader reader(dir / "d");
  EXPECT_EQ(reader.modelRevision(), "rev-1");
  reader.withPayload("w", [](std::span<const std::uint8_t> payload) {
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), (std::vector<std::uint8_t>{7, 8, 9}));
  });
}

TEST(WeightArchiveReader, NamesSortByBytesAndCompareAsText) {
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  for (const char* name : {"b", "a_b", "a", "a.b", "B", "caf\u00e9"}) {
    inputs.push_back(rawInput(name, SafeTensorDType::u8, {1}, {1}, 1));
  }
  TestSupport::TemporaryDirectory dir;
  writeArchive(dir / "n", inputs);
  LumoraWeightArchiveReader reader(dir / "n");
  std::vector<std::string> names;
  for (const auto& e : reader.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.b", "a_b", "b", "caf\u00e9"}));
  EXPECT_EQ(reader.entry("cafe\u0301").name, "caf\u00e9");
}

TEST(WeightArchiveCorruption, EveryTruncationFailsCleanly) {
  const std::vector<std::uint8_t> valid = standardArchive();
  const std::uint64_t indexEnd = archiveIndexOffset(valid) + readLittleEndian(valid, H::indexLength, 8);
  // Every cut inside the header and index, then samples across the payload area.
  for (std::size_t size = 1; size < valid.size(); size += (size < indexEnd ? 1 : 509)) {
    auto error = openError(std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size)));
    ASSERT_TRUE(error.has_value()) << size;
    EXPECT_EQ(*error, E::truncated()) << size;
  }
}

TEST(WeightArchiveCorruption, FlippedMetadataBytesNeverEscapeTheChecks) {
  const std::vector<std::uint8_t> valid = standardArchive();
  const std::uint64_t indexEnd = archiveIndexOffset(valid) + readLittleEndian(valid, H::indexLength, 8);
  TestSupport::TemporaryDirectory dir;
  int opened = 0;
  for (std::uint64_t i = 0; i < indexEnd; ++i) {
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      std::vector<std::uint8_t> bytes = valid;
      bytes[i] ^= mask;
      writeBytes(dir / "f", bytes);
      try {
        LumoraWeightArchiveReader reader(dir / "f");
        ++opened;
        // Whatever still opens describes payloads inside the file, aligned and after the index.
        for (const auto& e : reader.entries()) {
          EXPECT_GE(e.payloadOffset, indexEnd);
          EXPECT_LE(e.payloadOffset + e.payloadLength, reader.fileSize());
          EXPECT_EQ(e.payloadOffset % e.alignment, 0u);
          reader.withPayload(e.name, [](std::span<const std::uint8_t>) {});
        }
      } catch (const E&) {
      }
    }
  }
  EXPECT_GT(opened, 0);  // e.g. flips inside the revision text stay valid
}
