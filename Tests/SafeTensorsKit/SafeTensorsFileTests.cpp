#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "SafeTensorsKit/SafeTensorsFile.h"
#include "Support/Fixtures/SafeTensorsBuilder.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

using namespace SafeTensorsKit;
using TestFixtures::readBytes;
using TestFixtures::safeTensorsBytes;
using TestFixtures::SafeTensorsBuilder;
using TestFixtures::writeBytes;

namespace {

// Opens `bytes` written to a fresh file and returns the error it fails with, if any.
std::optional<SafeTensorsError> openError(const std::vector<std::uint8_t>& bytes) {
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "model.safetensors", bytes);
  try {
    SafeTensorsFile file(dir / "model.safetensors");
    return std::nullopt;
  } catch (const SafeTensorsError& error) {
    return error;
  }
}

std::vector<std::uint8_t> withLength(std::uint64_t headerLength, std::size_t totalSize) {
  std::vector<std::uint8_t> bytes;
  TestFixtures::appendLittleEndian(bytes, headerLength, 8);
  bytes.resize(totalSize, ' ');
  return bytes;
}

std::string entry(const std::string& dtype, const std::string& shape, const std::string& offsets) {
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}";
}

}  // namespace

TEST(SafeTensorsFile, RoundTripsEveryElementTypeWithMetadata) {
  TestSupport::TemporaryDirectory dir;
  SafeTensorsBuilder builder;
  builder.metadata("format", "pt").metadata("note", "caf\u00e9");
  std::uint64_t seed = 1;
  for (SafeTensorDType dtype : allSafeTensorDTypes) {
    builder.addSeeded("t." + std::string(rawValue(dtype)), dtype, {3, 5}, seed++, 100.0f);
  }
  builder.add("scalar", SafeTensorDType::f32, {}, TestFixtures::encodeElements(SafeTensorDType::f32, {2.5f}));
  builder.add("empty", SafeTensorDType::bf16, {2, 0, 3}, {});
  builder.write(dir / "m.safetensors");

  SafeTensorsFile file(dir / "m.safetensors");
  const std::string header = builder.headerJSON();
  EXPECT_EQ(file.url(), dir / "m.safetensors");
  EXPECT_EQ(file.dataSectionOffset(), static_cast<std::int64_t>(8 + header.size()));
  EXPECT_EQ(file.fileSize(), static_cast<std::int64_t>(builder.bytes().size()));
  EXPECT_EQ(file.mapping()->count(), file.fileSize());
  EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"note", "caf\u00e9"}}));
  ASSERT_EQ(file.tensors().size(), builder.tensors().size());

  std::uint64_t offset = 0;
  for (const auto& t : builder.tensors()) {
    SafeTensorDescriptor d = file.descriptor(t.name);
    EXPECT_EQ(d.name, t.name);
    EXPECT_EQ(d.dtype, t.dtype);
    EXPECT_EQ(d.shape, t.shape);
    EXPECT_EQ(d.byteCount, t.bytes.size());
    EXPECT_EQ(d.elementCount, t.bytes.size() / elementSize(t.dtype));
    EXPECT_EQ(d.dataOffsets, (HalfOpenRange<std::uint64_t>{offset, offset + t.bytes.size()}));
    EXPECT_EQ(d.dataRange.lowerBound, file.dataSectionOffset() + static_cast<std::int64_t>(offset));
    MappedBytes view = file.data(t.name);
    EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), t.bytes) << t.name;
    file.withTensorBytes(t.name, [&](std::span<const std::uint8_t> span) {
      EXPECT_EQ(std::vector<std::uint8_t>(span.begin(), span.end()), t.bytes);
    });
    offset += t.bytes.size();
  }
  EXPECT_EQ(file.descriptor("scalar").elementCount, 1u);
  EXPECT_EQ(file.descriptor("empty").elementCount, 0u);
  std::size_t total = file.withFileBytes([](std::span<const std::uint8_t> span) { return span.size(); });
  EXPECT_EQ(total, static_cast<std::size_t>(file.fileSize()));
}

TEST(SafeTensorsFile, NamesCompareAsText) {
  TestSupport::TemporaryDirectory dir;
  // "é" precomposed in the file, looked up decomposed.
  SafeTensorsBuilder().addSeeded("caf\u00e9", SafeTensorDType::f32, {2}, 3).write(dir / "m.safetensors");
  SafeTensorsFile file(dir / "m.safetensors");
  EXPECT_EQ(file.descriptor("cafe\u0301").name, "caf\u00e9");
  // Two top-level names that differ only in composition are the same tensor name.
  const std::string header = "{\"caf\u00e9\":" + entry("U8", "[1]", "[0,1]") + ",\"cafe\u0301\":" +
                             entry("U8", "[1]", "[1,2]") + "}";
  EXPECT_EQ(openError(safeTensorsBytes(header, {1, 2})), SafeTensorsError::duplicateTensorName("cafe\u0301"));
}

TEST(SafeTensorsFile, FileAndLengthChecksComeInOrder) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    SafeTensorsError expected;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, SafeTensorsError::fileTooSmall(0)},
      {"seven bytes", std::vector<std::uint8_t>(7, 0), SafeTensorsError::fileTooSmall(7)},
      {"length beyond a signed offset", withLength(9223372036854775800ULL, 16),
       SafeTensorsError::headerLengthOverflow(9223372036854775800ULL)},
      {"all ones length", withLength(~0ULL, 8), SafeTensorsError::headerLengthOverflow(~0ULL)},
      {"largest length on a small file", withLength(9223372036854775799ULL, 16),
       SafeTensorsError::truncatedHeader(9223372036854775799ULL, 8)},
      {"header longer than the file", withLength(16, 20), SafeTensorsError::truncatedHeader(16, 12)},
      {"empty header", withLength(0, 8), SafeTensorsError::invalidJSON("malformed")},
      {"whitespace only", safeTensorsBytes(" \t\r\n"), SafeTensorsError::invalidJSON("malformed")},
      {"NUL after the JSON", safeTensorsBytes(std::string("{}\0", 3)), SafeTensorsError::invalidJSON("malformed")},
      {"garbage after the JSON", safeTensorsBytes("{} x"), SafeTensorsError::invalidJSON("malformed")},
      {"invalid UTF-8", safeTensorsBytes("{\"\xC3\x28\":1}"), SafeTensorsError::invalidUTF8Header()},
      {"overlong UTF-8", safeTensorsBytes("{\"\xC0\xAF\":1}"), SafeTensorsError::invalidUTF8Header()},
      {"encoded surrogate", safeTensorsBytes("{\"\xED\xA0\x80\":1}"), SafeTensorsError::invalidUTF8Header()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openError(c.bytes), c.expected) << c.label;
  }
}

TEST(SafeTensorsFile, AcceptsPaddingEmptyHeadersAndUnclaimedBytes) {
  auto bytes = safeTensorsBytes("{}", {9, 9, 9});
  EXPECT_EQ(openError(bytes), std::nullopt);
  TestSupport::TemporaryDirectory dir;
  writeBytes(dir / "a", bytes);
  SafeTensorsFile file(dir / "a");
  EXPECT_TRUE(file.tensors().empty());
  EXPECT_TRUE(file.metadata().empty());
  EXPECT_EQ(file.dataSectionOffset(), 10);
  EXPECT_EQ(openError(safeTensorsBytes("{\"a\":" + entry("U8", "[2]", "[0,2]") + "} \t\n\r  ", {1, 2})), std::nullopt);
  // Repeats the scan lets through: "__metadata__" twice at the top, a repeated member inside an entry.
  EXPECT_EQ(openError(safeTensorsBytes(R"({"__metadata__":{"a":"1"},"__metadata__":{"b":"2"}})")), std::nullopt);
  EXPECT_EQ(openError(safeTensorsBytes(R"({"a":{"dtype":"U8","dtype":"U8","shape":[1],"data_offsets":[0,1]}})", {7})),
            std::nullopt);
  // Members beyond the three of an entry are ignored; offsets of 2^63 and more are read as unsigned.
  EXPECT_EQ(openError(safeTensorsBytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"extra":[1.5]}})", {7})),
            std::nullopt);
}

TEST(SafeTensorsFile, DeeplyNestedRepeatsInAHeader) {
  // Ten thousand nested objects under one member, each repeating one name: refused for the
  // top-level repeat alone, the nested ones are never collected.
  std::string nested;
  for (int i = 0; i < 10000; ++i) nested += "{\"x\":";
  nested += "0";
  for (int i = 0; i < 10000; ++i) nested += ",\"x\":0}";
  const std::string header = "{\"__metadata__\":" + nested + ",\"w\":" + entry("U8", "[1]", "[0,1]") +
                             ",\"w\":" + entry("U8", "[1]", "[0,1]") + "}";
  EXPECT_EQ(openError(safeTensorsBytes(header, {1})), SafeTensorsError::duplicateTensorName("w"));
}

TEST(SafeTensorsFile, HeaderContentErrors) {
  struct Case {
    const char* label;
    std::string header;
    std::size_t dataSize;
    SafeTensorsError expected;
  };
  const std::string big = "18446744073709551615";
  const std::vector<Case> cases = {
      {"duplicate name", "{\"w\":" + entry("U8", "[1]", "[0,1]") + ",\"w\":" + entry("U8", "[1]", "[1,2]") + "}", 2,
       SafeTensorsError::duplicateTensorName("w")},
      {"duplicate spelled with an escape",
       "{\"ab\":" + entry("U8", "[1]", "[0,1]") + ",\"a\\u0062\":" + entry("U8", "[1]", "[1,2]") + "}", 2,
       SafeTensorsError::duplicateTensorName("ab")},
      {"lower-case dtype", "{\"w\":" + entry("bf16", "[1]", "[0,2]") + "}", 2, SafeTensorsError::unsupportedDType("bf16")},
      {"negative dimension", "{\"w\":" + entry("U8", "[4,-1]", "[0,0]") + "}", 0,
       SafeTensorsError::invalidDimension("w", -1)},
      {"element count overflow", "{\"w\":" + entry("U8", "[4294967296,4294967296]", "[0,0]") + "}", 0,
       SafeTensorsError::sizeOverflow("w")},
      {"byte count overflow", "{\"w\":" + entry("F32", "[4611686018427387904]", "[0,0]") + "}", 0,
       SafeTensorsError::sizeOverflow("w")},
      // Only the kind is compared for reader failures: their text is the reader's own.
      {"dimension beyond a signed 64-bit value", "{\"w\":" + entry("U8", "[" + big + ",0]", "[0,0]") + "}", 0,
       SafeTensorsError::invalidJSON("")},
      {"one offset", "{\"w\":" + entry("U8", "[1]", "[0]") + "}", 1, SafeTensorsError::invalidOffsets("w")},
      {"three offsets", "{\"w\":" + entry("U8", "[1]", "[0,1,2]") + "}", 2, SafeTensorsError::invalidOffsets("w")},
      {"end before begin", "{\"w\":" + entry("U8", "[0]", "[2,1]") + "}", 2, SafeTensorsError::invalidOffsets("w")},
      {"range one byte short", "{\"w\":" + entry("BF16", "[2,3]", "[0,11]") + "}", 12,
       SafeTensorsError::sizeMismatch("w", 12, 11)},
      {"ends one byte past the file", "{\"w\":" + entry("U8", "[4]", "[1,5]") + "}", 4,
       SafeTensorsError::tensorOutOfBounds("w")},
      {"offset of 2^63", "{\"w\":" + entry("U8", "[0]", "[9223372036854775808,9223372036854775808]") + "}", 0,
       SafeTensorsError::tensorOutOfBounds("w")},
      {"largest offsets", "{\"w\":" + entry("U8", "[0]", "[" + big + "," + big + "]") + "}", 0,
       SafeTensorsError::tensorOutOfBounds("w")},
      {"overlap", "{\"a\":" + entry("U8", "[8]", "[0,8]") + ",\"b\":" + entry("U8", "[8]", "[4,12]") + "}", 12,
       SafeTensorsError::overlappingTensors("a", "b")},
      {"overlap listed backwards", "{\"b\":" + entry("U8", "[8]", "[4,12]") + ",\"a\":" + entry("U8", "[8]", "[0,8]") + "}",
       12, SafeTensorsError::overlappingTensors("a", "b")},
      {"empty payload inside another", "{\"a\":" + entry("U8", "[8]", "[0,8]") + ",\"z\":" + entry("U8", "[0]", "[4,4]") + "}",
       8, SafeTensorsError::overlappingTensors("a", "z")},
      {"contained payload after a long one",
       "{\"a\":" + entry("U8", "[10]", "[0,10]") + ",\"b\":" + entry("U8", "[2]", "[2,4]") + ",\"c\":" +
           entry("U8", "[2]", "[5,7]") + "}",
       10, SafeTensorsError::overlappingTensors("a", "b")},
      // Header order decides, not name order.
      {"first bad entry in header order",
       "{\"y\":" + entry("Q8", "[1]", "[0,1]") + ",\"x\":" + entry("U8", "[-2]", "[0,1]") + "}", 1,
       SafeTensorsError::unsupportedDType("Q8")},
  };
  for (const Case& c : cases) {
    auto error = openError(safeTensorsBytes(c.header, std::vector<std::uint8_t>(c.dataSize, 1)));
    ASSERT_TRUE(error.has_value()) << c.label;
    if (c.expected.kind() == SafeTensorsError::Kind::invalidJSON) {
      EXPECT_EQ(error->kind(), SafeTensorsError::Kind::invalidJSON) << c.label << ": " << error->what();
    } else {
      EXPECT_EQ(*error, c.expected) << c.label << ": " << error->what();
    }
  }
}

TEST(SafeTensorsFile, ReaderFailuresAreInvalidJSONWithTheReadersDescription) {
  const std::vector<std::string> headers = {
      "[]",
      "{\"w\":null}",
      "{\"w\":{\"shape\":[1],\"data_offsets\":[0,1]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[1.5],\"data_offsets\":[0,1]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[true],\"data_offsets\":[0,1]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[-1,0]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[9223372036854775808],\"data_offsets\":[0,1]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[1e400],\"data_offsets\":[0,1]}}",
      "{\"w\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1],\"x\":-1e400}}",
      "{\"__metadata__\":{\"a\":1}}",
      "{\"__metadata__\":[]}",
      "{\"w\":tru}",
      "{\"a\\x\":1}",
  };
  for (const std::string& header : headers) {
    auto error = openError(safeTensorsBytes(header, {0}));
    ASSERT_TRUE(error.has_value()) << header;
    EXPECT_EQ(error->kind(), SafeTensorsError::Kind::invalidJSON) << header << ": " << error->what();
    EXPECT_NE(error->text(), "") << header;
    EXPECT_EQ(std::string(error->what()), "Invalid safetensors JSON: " + error->text());
  }
  // The reader names where it failed.
  auto missing = openError(safeTensorsBytes("{\"w\":{\"shape\":[1],\"data_offsets\":[0,1]}}", {0}));
  EXPECT_NE(missing->text().find("dtype"), std::string::npos) << missing->text();
}

TEST(SafeTensorsFile, ZeroLengthPayloadsAtTheEdgesAreNotOverlaps) {
  const std::string header = "{\"a\":" + entry("U8", "[8]", "[0,8]") + ",\"e\":" + entry("U8", "[0]", "[8,8]") +
                             ",\"b\":" + entry("U8", "[8]", "[8,16]") + ",\"s\":" + entry("U8", "[0]", "[0,0]") + "}";
  EXPECT_EQ(openError(safeTensorsBytes(header, std::vector<std::uint8_t>(16, 0))), std::nullopt);
  const std::string atEnd = "{\"a\":" + entry("U8", "[4]", "[0,4]") + "}";
  EXPECT_EQ(openError(safeTensorsBytes(atEnd, std::vector<std::uint8_t>(4, 0))), std::nullopt);
}

TEST(SafeTensorsFile, SystemErrorsCarryThePathAndErrorNumber) {
  TestSupport::TemporaryDirectory dir;
  try {
    SafeTensorsFile file(dir / "missing.safetensors");
    FAIL();
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error, SafeTensorsError::fileOpenFailed((dir / "missing.safetensors").string(), ENOENT));
    EXPECT_EQ(std::string(error.what()),
              "Could not open " + (dir / "missing.safetensors").string() + " (errno " + std::to_string(ENOENT) + ").");
  }
  // A folder opens and has a size, but cannot be mapped.
  std::filesystem::create_directory(dir / "folder");
  try {
    SafeTensorsFile file(dir / "folder");
    FAIL();
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error.kind(), SafeTensorsError::Kind::mappingFailed) << error.what();
    EXPECT_EQ(error.text(), (dir / "folder").string());
  }
}

TEST(SafeTensorsFile, ByteAccessChecksRangesAndDescriptors) {
  TestSupport::TemporaryDirectory dir;
  SafeTensorsBuilder().addSeeded("a", SafeTensorDType::f32, {4}, 1).addSeeded("b", SafeTensorDType::u8, {3}, 2)
      .write(dir / "one");
  SafeTensorsBuilder().addSeeded("a", SafeTensorDType::f32, {4}, 1).write(dir / "two");
  SafeTensorsFile file(dir / "one");
  SafeTensorsFile other(dir / "two");

  EXPECT_THROW(file.descriptor("c"), SafeTensorsError);
  try {
    file.data("c");
  } catch (const SafeTensorsError& error) {
    EXPECT_EQ(error, SafeTensorsError::tensorNotFound("c"));
  }

  // A descriptor from another file, or with one field changed, is not this file's tensor.
  SafeTensorDescriptor foreign = other.descriptor("a");
  ASSERT_NE(foreign, file.descriptor("a"));
  SafeTensorDescriptor moved = file.descriptor("a");
  moved.dataRange.upperBound -= 1;
  for (const SafeTensorDescriptor& d : {foreign, moved}) {
    try {
      file.data(d);
      ADD_FAILURE();
    } catch (const SafeTensorsError& error) {
      EXPECT_EQ(error, SafeTensorsError::tensorNotFound("a"));
    }
  }
  EXPECT_EQ(file.data(file.descriptor("a")).size(), 16u);

  const std::int64_t count = file.mapping()->count();
  for (HalfOpenRange<std::int64_t> bad : {HalfOpenRange<std::int64_t>{5, 3}, HalfOpenRange<std::int64_t>{-1, 2},
                                          HalfOpenRange<std::int64_t>{0, count + 1}}) {
    try {
      file.mapping()->withBytes(bad, [](std::span<const std::uint8_t>) { return 0; });
      ADD_FAILURE();
    } catch (const SafeTensorsError& error) {
      EXPECT_EQ(error, SafeTensorsError::invalidDataRange(bad));
    }
    EXPECT_THROW(file.mapping()->data(bad), SafeTensorsError);
  }
  EXPECT_EQ(std::string(SafeTensorsError::invalidDataRange({5, 3}).what()), "Invalid mapped data range: 5..<3.");
  EXPECT_TRUE(file.mapping()->data({count, count}).empty());
  // The body's own errors pass through unchanged.
  EXPECT_THROW(file.withTensorBytes("a", [](std::span<const std::uint8_t>) -> int { throw std::logic_error("x"); }),
               std::logic_error);
}

TEST(SafeTensorsFile, ByteViewsOutliveTheFileValue) {
  TestSupport::TemporaryDirectory dir;
  SafeTensorsBuilder builder;
  builder.addSeeded("w", SafeTensorDType::bf16, {64}, 7);
  builder.write(dir / "m");
  MappedBytes view;
  {
    SafeTensorsFile file(dir / "m");
    SafeTensorsFile copy = file;
    view = copy.data("w");
  }
  EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), builder.tensors()[0].bytes);
}

// Every cut of a valid file fails with a reader error naming what is missing; the reader never
// reads past what it mapped.
TEST(SafeTensorsFileCorruption, EveryTruncationFailsCleanly) {
  SafeTensorsBuilder builder;
  builder.addSeeded("first", SafeTensorDType::f16, {3}, 1).addSeeded("last", SafeTensorDType::u8, {5}, 2);
  const std::vector<std::uint8_t> valid = builder.bytes();
  const std::size_t headerEnd = 8 + builder.headerJSON().size();
  for (std::size_t size = 0; size < valid.size(); ++size) {
    auto error = openError(std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size)));
    ASSERT_TRUE(error.has_value()) << size;
    if (size < 8) {
      EXPECT_EQ(*error, SafeTensorsError::fileTooSmall(static_cast<std::int64_t>(size)));
    } else if (size < headerEnd) {
      EXPECT_EQ(*error, SafeTensorsError::truncatedHeader(headerEnd - 8, static_cast<std::int64_t>(size - 8)));
    } else if (size < headerEnd + 6) {
      EXPECT_EQ(*error, SafeTensorsError::tensorOutOfBounds("first")) << size;
    } else {
      EXPECT_EQ(*error, SafeTensorsError::tensorOutOfBounds("last")) << size;
    }
  }
}

TEST(SafeTensorsFileCorruption, FlippedHeaderBytesNeverEscapeAsOtherFailures) {
  SafeTensorsBuilder builder;
  builder.metadata("k", "v").addSeeded("a", SafeTensorDType::bf16, {2, 2}, 1).addSeeded("b", SafeTensorDType::i64, {2}, 2);
  const std::vector<std::uint8_t> valid = builder.bytes();
  const std::size_t headerEnd = 8 + builder.headerJSON().size();
  TestSupport::TemporaryDirectory dir;
  for (std::size_t i = 0; i < headerEnd; ++i) {
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> bytes = valid;
      bytes[i] ^= mask;
      writeBytes(dir / "m", bytes);
      try {
        SafeTensorsFile file(dir / "m");
        // A flip that still opens must still describe payloads inside the file.
        for (const auto& [name, d] : file.tensors()) {
          EXPECT_LE(d.dataRange.upperBound, file.fileSize());
          EXPECT_GE(d.dataRange.lowerBound, file.dataSectionOffset());
        }
      } catch (const SafeTensorsError&) {
      }
    }
  }
}

TEST(SafeTensorsFileCorruption, DeeplyNestedHeadersDoNotExhaustTheStack) {
  const std::size_t depth = 200000;
  std::string header = "{\"x\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0],\"deep\":";
  header += std::string(depth, '[') + std::string(depth, ']') + "}}";
  EXPECT_EQ(openError(safeTensorsBytes(header)), std::nullopt);
  std::string unterminated = "{\"x\":" + std::string(depth, '[');
  EXPECT_EQ(openError(safeTensorsBytes(unterminated)), SafeTensorsError::invalidJSON("malformed"));
}
