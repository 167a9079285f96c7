#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "LumoraWeights/LumoraWeightArchiveWriter.h"
#include "Platform/Foundation/UUID.h"
#include "Support/ErrorPrinting.h"
#include "Support/Fixtures/SafeTensorsBuilder.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/WeightArchiveFixture.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraWeights;
using SafeTensorsKit::SafeTensorDType;
using namespace TestFixtures;
namespace F = TestFixtures::ArchiveEntryField;

namespace {

using E = LumoraWeightArchiveError;
using Chunk = std::optional<std::vector<std::uint8_t>>;

std::vector<std::string> folderListing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

template <class Body>
std::optional<E> writeError(Body&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const E& error) {
    return error;
  }
}

LumoraWeightArchiveTensorInput producerInput(const std::string& name, std::uint64_t length,
                                             std::function<Chunk(std::int64_t)> body) {
  LumoraWeightTensorDescriptor d(name, SafeTensorDType::u8, {static_cast<std::int64_t>(length)}, length,
                                 LumoraWeightStorageEncoding::raw);
  return LumoraWeightArchiveTensorInput{d, LumoraWeightByteProducer{std::move(body)}};
}

}  // namespace

TEST(WeightArchiveWriter, ConfigurationChecks) {
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter("", 1, 1); }), E::invalidHeader("Invalid model revision"));
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter(std::string("a\0b", 3), 1, 1); }),
            E::invalidHeader("Invalid model revision"));
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter("\xFF", 1, 1); }), E::invalidHeader("Invalid model revision"));
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter("r", 8192, 1); }), E::invalidAlignment(8192));
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter("r", 4096, 0); }), E::invalidHeader("Chunk size must be positive"));
  EXPECT_EQ(writeError([] { LumoraWeightArchiveWriter("r", 4096, -5); }), E::invalidHeader("Chunk size must be positive"));
}

TEST(WeightArchiveWriter, DescriptorChecks) {
  using Q = LumoraWeightQuantization;
  using Enc = LumoraWeightStorageEncoding;
  struct Case {
    const char* label;
    LumoraWeightTensorDescriptor descriptor;
    std::optional<E> expected;
  };
  const std::vector<Case> cases = {
      {"raw bf16 [2,3]", {"w", SafeTensorDType::bf16, {2, 3}, 12, Enc::raw}, std::nullopt},
      {"one byte too many", {"w", SafeTensorDType::bf16, {2, 3}, 13, Enc::raw}, E::payloadLengthMismatch("w", 12, 13)},
      {"rank-0 f32", {"s", SafeTensorDType::f32, {}, 4, Enc::raw}, std::nullopt},
      {"empty name", {"", SafeTensorDType::u8, {1}, 1, Enc::raw}, E::invalidName("")},
      {"NUL in the name", {std::string("a\0b", 3), SafeTensorDType::u8, {1}, 1, Enc::raw}, E::invalidName(std::string("a\0b", 3))},
      {"name not UTF-8", {"\xC3", SafeTensorDType::u8, {1}, 1, Enc::raw}, E::invalidUTF8Name()},
      {"rank 65", {"w", SafeTensorDType::u8, std::vector<std::int64_t>(65, 1), 1, Enc::raw}, E::invalidRank("w", 65)},
      {"ranks differ", {"w", SafeTensorDType::u8, {1}, 1, Enc::raw, std::vector<std::int64_t>{1, 1}}, E::invalidRank("w", 1)},
      {"negative dimension", {"w", SafeTensorDType::u8, {2, -3}, 0, Enc::raw}, E::invalidDimension("w", -3)},
      {"element count overflow", {"w", SafeTensorDType::u8, {1LL << 40, 1LL << 40}, 0, Enc::raw}, E::integerOverflow()},
      {"byte count overflow", {"w", SafeTensorDType::i64, {1LL << 62}, 0, Enc::raw}, E::integerOverflow()},
      {"raw with quantisation", {"w", SafeTensorDType::u8, {1}, 1, Enc::raw, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f16, 32}},
       E::invalidQuantization("w")},
      {"quantised without record", {"w", SafeTensorDType::bf16, {4, 100}, 9, Enc::groupwiseInt4}, E::invalidQuantization("w")},
      {"group size 0", {"w", SafeTensorDType::bf16, {4, 100}, 9, Enc::groupwiseInt4, std::nullopt, std::nullopt, Q{0, SafeTensorDType::f16, 128}},
       E::invalidQuantization("w")},
      {"padded 128 for 100 columns", {"w", SafeTensorDType::bf16, {4, 100}, 9, Enc::groupwiseInt4, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f16, 128}},
       std::nullopt},
      {"padded 96 for 100 columns", {"w", SafeTensorDType::bf16, {4, 100}, 9, Enc::groupwiseInt4, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f16, 96}},
       E::invalidQuantization("w")},
      {"padded 112 for 100 columns", {"w", SafeTensorDType::bf16, {4, 100}, 9, Enc::groupwiseInt8, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f32, 112}},
       E::invalidQuantization("w")},
      {"no columns, any multiple", {"w", SafeTensorDType::bf16, {4, 0}, 9, Enc::groupwiseInt8, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f16, 64}},
       std::nullopt},
      {"u8 scales with native int4", {"w", SafeTensorDType::bf16, {4, 64}, 9, Enc::nativeInt4UE8M0, std::nullopt, std::nullopt, Q{32, SafeTensorDType::u8, 64}},
       std::nullopt},
      {"u8 scales with group int4", {"w", SafeTensorDType::bf16, {4, 64}, 9, Enc::groupwiseInt4, std::nullopt, std::nullopt, Q{32, SafeTensorDType::u8, 64}},
       E::invalidQuantization("w")},
      {"bf16 scales", {"w", SafeTensorDType::bf16, {4, 64}, 9, Enc::groupwiseInt8, std::nullopt, std::nullopt, Q{32, SafeTensorDType::bf16, 64}},
       E::invalidQuantization("w")},
      {"quantised scalar", {"w", SafeTensorDType::bf16, {}, 9, Enc::unisvq2, std::nullopt, std::nullopt, Q{32, SafeTensorDType::f16, 64}},
       E::invalidQuantization("w")},
      {"own alignment 8", {"w", SafeTensorDType::u8, {1}, 1, Enc::raw, std::nullopt, 8}, E::invalidAlignment(8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeError([&] { c.descriptor.validate(4096); }), c.expected) << c.label;
  }
  EXPECT_EQ(LumoraWeightTensorDescriptor("w", SafeTensorDType::u8, {1}, 1, LumoraWeightStorageEncoding::raw).validate(1).alignment, 1u);
  EXPECT_EQ(LumoraWeightTensorDescriptor("w", SafeTensorDType::u8, {1}, 1, LumoraWeightStorageEncoding::raw, std::nullopt, 16384)
                .validate(1)
                .alignment,
            16384u);
  // A failing descriptor stops the write before any file exists.
  TestSupport::TemporaryDirectory dir;
  std::vector<LumoraWeightArchiveTensorInput> inputs{seededRawInput("ok", SafeTensorDType::f32, {2}, 1),
                                                     payloadInput(cases[1].descriptor, std::vector<std::uint8_t>(13))};
  inputs[1].descriptor.payloadLength = 13;
  EXPECT_EQ(writeError([&] { writeArchive(dir / "out", inputs); }), E::payloadLengthMismatch("w", 12, 13));
  EXPECT_TRUE(folderListing(dir.path()).empty());
}

TEST(WeightArchiveWriter, EmptyArchiveIsHeaderRevisionAndIndex) {
  TestSupport::TemporaryDirectory dir;
  writeArchive(dir / "e", {}, "rev", 16384);
  const std::vector<std::uint8_t> bytes = readBytes(dir / "e");
  EXPECT_EQ(bytes.size(), 64u + 3u + 16u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "LUMOWGHT");
  EXPECT_EQ(std::string(bytes.begin() + 67, bytes.begin() + 75), "LUMOINDX");
  LumoraWeightArchiveReader reader(dir / "e");
  EXPECT_TRUE(reader.entries().empty());
  EXPECT_EQ(reader.payloadAlignment(), 16384u);
}

TEST(WeightArchiveWriter, LayoutOfOneTensor) {
  TestSupport::TemporaryDirectory dir;
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  writeArchive(dir / "w", {rawInput("w", SafeTensorDType::bf16, {2, 3}, values)}, "r2", 4096);
  const std::vector<std::uint8_t> bytes = readBytes(dir / "w");
  EXPECT_EQ(readLittleEndian(bytes, ArchiveHeaderField::headerLength, 4), 66u);
  EXPECT_EQ(readLittleEndian(bytes, ArchiveHeaderField::indexOffset, 8), 66u);
  EXPECT_EQ(readLittleEndian(bytes, ArchiveHeaderField::indexLength, 8), 113u);
  EXPECT_EQ(readLittleEndian(bytes, ArchiveHeaderField::sourceDigestLength, 4), 0u);
  EXPECT_EQ(readLittleEndian(bytes, 66 + 16 + F::entryLength, 8), 97u);
  EXPECT_EQ(readLittleEndian(bytes, 66 + 16 + F::payloadOffset, 8), 4096u);
  ASSERT_EQ(bytes.size(), 4108u);
  for (std::size_t i = 179; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4096, bytes.end()), encodeElements(SafeTensorDType::bf16, values));
}

TEST(WeightArchiveWriter, PlacesPayloadsInNameOrderAtTheirAlignment) {
  TestSupport::TemporaryDirectory dir;
  std::vector<LumoraWeightArchiveTensorInput> inputs;
  inputs.push_back(seededRawInput("b", SafeTensorDType::f32, {3}, 1));
  inputs.push_back(seededRawInput("a", SafeTensorDType::f32, {5000}, 2));
  inputs.push_back(rawInput("a2", SafeTensorDType::u8, {3}, {1, 2, 3}, 1));
  inputs.push_back(rawInput("a3", SafeTensorDType::u8, {1}, {9}, 1));
  writeArchive(dir / "x", inputs, "r2", 16384);
  LumoraWeightArchiveReader reader(dir / "x");
  ASSERT_EQ(reader.entries().size(), 4u);
  EXPECT_EQ(reader.entries()[0].name, "a");
  EXPECT_EQ(reader.entries()[0].payloadOffset, 16384u);
  // An alignment-1 tensor after one of odd length takes the very next byte.
  EXPECT_EQ(reader.entry("a2").payloadOffset, 16384u + 20000u);
  EXPECT_EQ(reader.entry("a3").payloadOffset, 16384u + 20003u);
  // "a" ends at 36384, past the second page.
  EXPECT_EQ(reader.entry("b").payloadOffset, 3u * 16384u);
  EXPECT_EQ(reader.fileSize(), 3u * 16384u + 12u);
}

TEST(WeightArchiveWriter, StreamsWithBudgetsAndCallsTheProducerOnceMoreAtTheEnd) {
  TestSupport::TemporaryDirectory dir;
  auto budgets = std::make_shared<std::vector<std::int64_t>>();
  auto remaining = std::make_shared<std::int64_t>(10000);
  auto body = [=](std::int64_t budget) -> Chunk {
    budgets->push_back(budget);
    if (*remaining == 0) return std::nullopt;
    const std::int64_t take = std::min(budget, *remaining);
    *remaining -= take;
    return std::vector<std::uint8_t>(static_cast<std::size_t>(take), 7);
  };
  auto emptyBudgets = std::make_shared<std::vector<std::int64_t>>();
  auto empty = [=](std::int64_t budget) -> Chunk {
    emptyBudgets->push_back(budget);
    return std::nullopt;
  };
  std::vector<LumoraWeightArchiveTensorInput> inputs{producerInput("big", 10000, body), producerInput("none", 0, empty)};
  LumoraWeightArchiveWriter("r", 4096, 4096).write(inputs, dir / "s");
  EXPECT_EQ(*budgets, (std::vector<std::int64_t>{4096, 4096, 1808, 4096}));
  EXPECT_EQ(*emptyBudgets, (std::vector<std::int64_t>{4096}));
  LumoraWeightArchiveReader reader(dir / "s");
  EXPECT_EQ(reader.entry("none").payloadOffset % 4096, 0u);
  EXPECT_EQ(reader.entry("none").payloadLength, 0u);
}

TEST(WeightArchiveWriter, ProducerMisbehaviourFailsAndLeavesNoFile) {
  TestSupport::TemporaryDirectory dir;
  auto counter = [](std::vector<Chunk> script) {
    auto calls = std::make_shared<std::size_t>(0);
    auto shared = std::make_shared<std::vector<Chunk>>(std::move(script));
    return [calls, shared](std::int64_t) -> Chunk {
      if (*calls >= shared->size()) return std::nullopt;
      return (*shared)[(*calls)++];
    };
  };
  using V = std::vector<std::uint8_t>;
  struct Case {
    const char* label;
    std::uint64_t length;
    std::int64_t chunk;
    std::function<Chunk(std::int64_t)> body;
    E expected;
  };
  const std::vector<Case> cases = {
      {"chunk larger than the budget", 100, 8, counter({V(10, 1)}), E::producerChunkTooLarge("p", 8, 10)},
      {"ends early", 100, 4096, counter({V(60, 1)}), E::producerEndedEarly("p", 100, 60)},
      {"empty chunk", 100, 4096, counter({V{}}), E::producerReturnedEmpty("p")},
      {"extra bytes", 4, 4096, counter({V(4, 1), V(1, 1)}), E::producerReturnedExtraBytes("p")},
      {"extra empty chunk", 4, 4096, counter({V(4, 1), V{}}), E::producerReturnedExtraBytes("p")},
  };
  for (const Case& c : cases) {
    std::vector<LumoraWeightArchiveTensorInput> inputs{producerInput("p", c.length, c.body)};
    EXPECT_EQ(writeError([&] { LumoraWeightArchiveWriter("r", 1, c.chunk).write(inputs, dir / "out"); }), c.expected) << c.label;
    EXPECT_TRUE(folderListing(dir.path()).empty()) << c.label;
  }

  // A producer's own error becomes an I/O failure of the temporary file.
  std::vector<LumoraWeightArchiveTensorInput> inputs{
      producerInput("p", 10, [](std::int64_t) -> Chunk { throw std::runtime_error("disk on fire"); })};
  auto error = writeError([&] { LumoraWeightArchiveWriter("r", 1, 64).write(inputs, dir / "out.lwa"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), E::Kind::io);
  EXPECT_EQ(error->signedValue(), EIO);
  const std::string temporaryName = std::filesystem::path(error->text()).filename().string();
  ASSERT_TRUE(temporaryName.starts_with(".out.lwa.") && temporaryName.ends_with(".tmp")) << temporaryName;
  const std::string uuid = temporaryName.substr(9, temporaryName.size() - 13);
  EXPECT_TRUE(Platform::UUID::parse(uuid).has_value()) << uuid;
  EXPECT_EQ(uuid, Platform::UUID::parse(uuid)->uuidString());  // upper case
  EXPECT_EQ(std::filesystem::path(error->text()).parent_path(), dir.path());
  EXPECT_TRUE(folderListing(dir.path()).empty());
}

TEST(WeightArchiveWriter, DuplicateNamesFailBeforeAnyFileExists) {
  TestSupport::TemporaryDirectory dir;
  std::vector<LumoraWeightArchiveTensorInput> inputs{rawInput("x", SafeTensorDType::u8, {1}, {1}),
                                                     rawInput("y", SafeTensorDType::u8, {1}, {1}),
                                                     rawInput("x", SafeTensorDType::u8, {1}, {2})};
  EXPECT_EQ(writeError([&] { writeArchive(dir / "d", inputs); }), E::duplicateName("x"));
  // Canonically equivalent names are the same name even when other names sort between them.
  std::vector<LumoraWeightArchiveTensorInput> composed{rawInput("caf\u00e9", SafeTensorDType::u8, {1}, {1}),
                                                       rawInput("cafe\u0301", SafeTensorDType::u8, {1}, {1}),
                                                       rawInput("cafez", SafeTensorDType::u8, {1}, {1})};
  EXPECT_EQ(writeError([&] { writeArchive(dir / "d", composed); }), E::duplicateName("caf\u00e9"));
  EXPECT_TRUE(folderListing(dir.path()).empty());
}

TEST(WeightArchiveWriter, ReplacesTheDestinationOnlyOnSuccess) {
  TestSupport::TemporaryDirectory dir;
  const auto path = dir / "model.lwa";
  writeArchive(path, {rawInput("w", SafeTensorDType::f32, {2}, {1, 2})}, "first");
  const std::vector<std::uint8_t> first = readBytes(path);

  // A reader keeps its mapping of the old file while a new one is published under the same name.
  LumoraWeightArchiveReader old(path);
  std::vector<LumoraWeightArchiveTensorInput> failing{producerInput("w", 8, [](std::int64_t) -> Chunk { return std::nullopt; })};
  EXPECT_EQ(writeError([&] { LumoraWeightArchiveWriter("second", 1, 64).write(failing, path); }),
            E::producerEndedEarly("w", 8, 0));
  EXPECT_EQ(readBytes(path), first);

  writeArchive(path, {rawInput("w", SafeTensorDType::f32, {2}, {3, 4})}, "second");
  EXPECT_EQ(LumoraWeightArchiveReader(path).modelRevision(), "second");
  EXPECT_EQ(old.modelRevision(), "first");
  old.withPayload("w", [](std::span<const std::uint8_t> bytes) {
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), encodeElements(SafeTensorDType::f32, {1, 2}));
  });
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"model.lwa"}));
}

TEST(WeightArchiveWriter, FileSystemFailuresNameThePath) {
  TestSupport::TemporaryDirectory dir;
  std::vector<LumoraWeightArchiveTensorInput> inputs{rawInput("w", SafeTensorDType::u8, {1}, {1})};
  // No such folder: the temporary file cannot be created.
  auto error = writeError([&] { writeArchive(dir / "missing" / "a.lwa", inputs); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), E::Kind::io);
  EXPECT_EQ(error->signedValue(), ENOENT);
  EXPECT_EQ(std::filesystem::path(error->text()).parent_path(), dir / "missing");
  // A folder in the way: the rename fails, the temporary file is removed.
  std::filesystem::create_directories(dir / "taken" / "inside");
  error = writeError([&] { writeArchive(dir / "taken", inputs); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), E::Kind::io);
  EXPECT_EQ(error->text(), (dir / "taken").string());
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"taken"}));
}
