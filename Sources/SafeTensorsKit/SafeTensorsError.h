#pragma once
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"
#include "SafeTensorsKit/HalfOpenRange.h"

namespace SafeTensorsKit {

// Every failure of the safetensors reader and the sharded index. `what()` is the sentence
// shown to the user; equality is case plus payload.
class SafeTensorsError : public LumoraCore::Error {
 public:
  enum class Kind {
    fileTooSmall,
    headerLengthOverflow,
    truncatedHeader,
    invalidJSON,
    duplicateTensorName,
    unsupportedDType,
    invalidDimension,
    sizeOverflow,
    invalidOffsets,
    sizeMismatch,
    tensorOutOfBounds,
    overlappingTensors,
    tensorNotFound,
    invalidDataRange,
    fileOpenFailed,
    fileStatFailed,
    mappingFailed,
    invalidIndex,
    invalidShardPath,
    invalidUTF8Header,
  };

  static SafeTensorsError fileTooSmall(std::int64_t actual);
  static SafeTensorsError headerLengthOverflow(std::uint64_t length);
  static SafeTensorsError truncatedHeader(std::uint64_t expected, std::int64_t available);
  static SafeTensorsError invalidJSON(std::string text);
  static SafeTensorsError duplicateTensorName(std::string name);
  static SafeTensorsError unsupportedDType(std::string dtype);
  static SafeTensorsError invalidDimension(std::string tensor, std::int64_t dimension);
  static SafeTensorsError sizeOverflow(std::string tensor);
  static SafeTensorsError invalidOffsets(std::string tensor);
  static SafeTensorsError sizeMismatch(std::string tensor, std::uint64_t expected, std::uint64_t actual);
  static SafeTensorsError tensorOutOfBounds(std::string tensor);
  static SafeTensorsError overlappingTensors(std::string first, std::string second);
  static SafeTensorsError tensorNotFound(std::string name);
  static SafeTensorsError invalidDataRange(HalfOpenRange<std::int64_t> range);
  static SafeTensorsError fileOpenFailed(std::string path, std::int32_t code);
  static SafeTensorsError fileStatFailed(std::string path, std::int32_t code);
  static SafeTensorsError mappingFailed(std::string path, std::int32_t code);
  static SafeTensorsError invalidIndex(std::string text);
  static SafeTensorsError invalidShardPath(std::string path);
  static SafeTensorsError invalidUTF8Header();

  Kind kind() const { return kind_; }
  // The case's text payload: tensor name, dtype, path, JSON or index text, or `first`.
  const std::string& text() const { return text_; }
  // `second` of an overlap.
  const std::string& secondText() const { return second_; }
  // Signed payload: `actual`, `available`, `dimension`, `code`, or the range's lower bound.
  std::int64_t signedValue() const { return signed_; }
  // Unsigned payload: N or `expected`.
  std::uint64_t unsignedValue() const { return unsigned_; }
  // `actual` of a size mismatch.
  std::uint64_t secondUnsignedValue() const { return unsigned2_; }
  // The range of `invalidDataRange`.
  HalfOpenRange<std::int64_t> range() const { return {signed_, signed2_}; }

  bool operator==(const SafeTensorsError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && second_ == other.second_ && signed_ == other.signed_ &&
           signed2_ == other.signed2_ && unsigned_ == other.unsigned_ && unsigned2_ == other.unsigned2_;
  }

 private:
  SafeTensorsError(Kind kind, std::string message) : LumoraCore::Error(std::move(message)), kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string second_;
  std::int64_t signed_ = 0;
  std::int64_t signed2_ = 0;
  std::uint64_t unsigned_ = 0;
  std::uint64_t unsigned2_ = 0;
};

}  // namespace SafeTensorsKit
