#pragma once
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraWeights {

// Every failure of the weight archive reader and writer. The cases carry facts only (and
// `invalidHeader` one of a fixed set of texts); callers build sentences. `what()` is a short
// technical text naming the case and its values. Equality is case plus payload.
class LumoraWeightArchiveError : public LumoraCore::Error {
 public:
  enum class Kind {
    unsupportedVersion,
    invalidHeader,
    invalidName,
    duplicateName,
    unsupportedDType,
    unsupportedStorageEncoding,
    unsupportedScaleDType,
    invalidRank,
    invalidDimension,
    invalidAlignment,
    invalidPayloadRange,
    overlappingPayloads,
    payloadLengthMismatch,
    invalidQuantization,
    producerReturnedEmpty,
    producerChunkTooLarge,
    producerEndedEarly,
    producerReturnedExtraBytes,
    io,
    invalidMagic,
    invalidIndexMagic,
    truncated,
    invalidUTF8Name,
    integerOverflow,
  };

  static LumoraWeightArchiveError unsupportedVersion(std::uint32_t version);
  static LumoraWeightArchiveError invalidHeader(std::string text);
  static LumoraWeightArchiveError invalidName(std::string name);
  static LumoraWeightArchiveError duplicateName(std::string name);
  static LumoraWeightArchiveError unsupportedDType(std::uint16_t code);
  static LumoraWeightArchiveError unsupportedStorageEncoding(std::uint16_t code);
  static LumoraWeightArchiveError unsupportedScaleDType(std::uint16_t code);
  static LumoraWeightArchiveError invalidRank(std::string name, std::uint64_t rank);
  static LumoraWeightArchiveError invalidDimension(std::string name, std::int64_t value);
  static LumoraWeightArchiveError invalidAlignment(std::uint32_t alignment);
  static LumoraWeightArchiveError invalidPayloadRange(std::string name);
  static LumoraWeightArchiveError overlappingPayloads(std::string first, std::string second);
  static LumoraWeightArchiveError payloadLengthMismatch(std::string name, std::uint64_t expected, std::uint64_t actual);
  static LumoraWeightArchiveError invalidQuantization(std::string name);
  static LumoraWeightArchiveError producerReturnedEmpty(std::string name);
  static LumoraWeightArchiveError producerChunkTooLarge(std::string name, std::int64_t maximum, std::int64_t actual);
  static LumoraWeightArchiveError producerEndedEarly(std::string name, std::uint64_t expected, std::uint64_t actual);
  static LumoraWeightArchiveError producerReturnedExtraBytes(std::string name);
  static LumoraWeightArchiveError io(std::string path, std::int32_t code);
  static LumoraWeightArchiveError invalidMagic();
  static LumoraWeightArchiveError invalidIndexMagic();
  static LumoraWeightArchiveError truncated();
  static LumoraWeightArchiveError invalidUTF8Name();
  static LumoraWeightArchiveError integerOverflow();

  Kind kind() const { return kind_; }
  // name, path, `first` or the `invalidHeader` text.
  const std::string& text() const { return text_; }
  // `second` of an overlap.
  const std::string& secondText() const { return second_; }
  // version, code, alignment, rank, `expected`, or `maximum` (as its two's complement).
  std::uint64_t value() const { return value_; }
  // `actual` of a length mismatch, a chunk or an early end.
  std::uint64_t secondValue() const { return second_value_; }
  // `value` of invalidDimension, `code` of io.
  std::int64_t signedValue() const { return static_cast<std::int64_t>(value_); }

  bool operator==(const LumoraWeightArchiveError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && second_ == other.second_ && value_ == other.value_ &&
           second_value_ == other.second_value_;
  }

 private:
  LumoraWeightArchiveError(Kind kind, std::string description) : LumoraCore::Error(std::move(description)), kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string second_;
  std::uint64_t value_ = 0;
  std::uint64_t second_value_ = 0;
};

}  // namespace LumoraWeights
