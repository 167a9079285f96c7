#include "SafeTensorsKit/SafeTensorsError.h"

namespace SafeTensorsKit {

namespace {
std::string decimal(std::int64_t v) { return std::to_string(v); }
std::string decimal(std::uint64_t v) { return std::to_string(v); }
}  // namespace

SafeTensorsError SafeTensorsError::fileTooSmall(std::int64_t actual) {
  SafeTensorsError e(Kind::fileTooSmall, "Safetensors file is too small (" + decimal(actual) + " bytes).");
  e.signed_ = actual;
  return e;
}

SafeTensorsError SafeTensorsError::headerLengthOverflow(std::uint64_t length) {
  SafeTensorsError e(Kind::headerLengthOverflow, "Header length " + decimal(length) + " cannot be represented.");
  e.unsigned_ = length;
  return e;
}

SafeTensorsError SafeTensorsError::truncatedHeader(std::uint64_t expected, std::int64_t available) {
  SafeTensorsError e(Kind::truncatedHeader, "Header requires " + decimal(expected) + " bytes, but only " +
                                                decimal(available) + " are available.");
  e.unsigned_ = expected;
  e.signed_ = available;
  return e;
}

SafeTensorsError SafeTensorsError::invalidJSON(std::string text) {
  SafeTensorsError e(Kind::invalidJSON, "Invalid safetensors JSON: " + text);
  e.text_ = std::move(text);
  return e;
}

SafeTensorsError SafeTensorsError::duplicateTensorName(std::string name) {
  SafeTensorsError e(Kind::duplicateTensorName, "Duplicate tensor name: " + name + ".");
  e.text_ = std::move(name);
  return e;
}

SafeTensorsError SafeTensorsError::unsupportedDType(std::string dtype) {
  SafeTensorsError e(Kind::unsupportedDType, "Unsupported safetensors dtype: " + dtype + ".");
  e.text_ = std::move(dtype);
  return e;
}

SafeTensorsError SafeTensorsError::invalidDimension(std::string tensor, std::int64_t dimension) {
  SafeTensorsError e(Kind::invalidDimension, "Tensor " + tensor + " has negative dimension " + decimal(dimension) + ".");
  e.text_ = std::move(tensor);
  e.signed_ = dimension;
  return e;
}

SafeTensorsError SafeTensorsError::sizeOverflow(std::string tensor) {
  SafeTensorsError e(Kind::sizeOverflow, "Tensor " + tensor + " size overflows UInt64.");
  e.text_ = std::move(tensor);
  return e;
}

SafeTensorsError SafeTensorsError::invalidOffsets(std::string tensor) {
  SafeTensorsError e(Kind::invalidOffsets, "Tensor " + tensor + " has invalid data offsets.");
  e.text_ = std::move(tensor);
  return e;
}

SafeTensorsError SafeTensorsError::sizeMismatch(std::string tensor, std::uint64_t expected, std::uint64_t actual) {
  SafeTensorsError e(Kind::sizeMismatch, "Tensor " + tensor + " needs " + decimal(expected) +
                                             " bytes, but its range has " + decimal(actual) + ".");
  e.text_ = std::move(tensor);
  e.unsigned_ = expected;
  e.unsigned2_ = actual;
  return e;
}

SafeTensorsError SafeTensorsError::tensorOutOfBounds(std::string tensor) {
  SafeTensorsError e(Kind::tensorOutOfBounds, "Tensor " + tensor + " extends beyond the file.");
  e.text_ = std::move(tensor);
  return e;
}

SafeTensorsError SafeTensorsError::overlappingTensors(std::string first, std::string second) {
  SafeTensorsError e(Kind::overlappingTensors, "Tensor ranges overlap: " + first + " and " + second + ".");
  e.text_ = std::move(first);
  e.second_ = std::move(second);
  return e;
}

SafeTensorsError SafeTensorsError::tensorNotFound(std::string name) {
  SafeTensorsError e(Kind::tensorNotFound, "Tensor not found: " + name + ".");
  e.text_ = std::move(name);
  return e;
}

SafeTensorsError SafeTensorsError::invalidDataRange(HalfOpenRange<std::int64_t> range) {
  SafeTensorsError e(Kind::invalidDataRange, "Invalid mapped data range: " + range.description() + ".");
  e.signed_ = range.lowerBound;
  e.signed2_ = range.upperBound;
  return e;
}

SafeTensorsError SafeTensorsError::fileOpenFailed(std::string path, std::int32_t code) {
  SafeTensorsError e(Kind::fileOpenFailed, "Could not open " + path + " (errno " + decimal(std::int64_t{code}) + ").");
  e.text_ = std::move(path);
  e.signed_ = code;
  return e;
}

SafeTensorsError SafeTensorsError::fileStatFailed(std::string path, std::int32_t code) {
  SafeTensorsError e(Kind::fileStatFailed, "Could not stat " + path + " (errno " + decimal(std::int64_t{code}) + ").");
  e.text_ = std::move(path);
  e.signed_ = code;
  return e;
}

SafeTensorsError SafeTensorsError::mappingFailed(std::string path, std::int32_t code) {
  SafeTensorsError e(Kind::mappingFailed, "Could not map " + path + " (errno " + decimal(std::int64_t{code}) + ").");
  e.text_ = std::move(path);
  e.signed_ = code;
  return e;
}

SafeTensorsError SafeTensorsError::invalidIndex(std::string text) {
  SafeTensorsError e(Kind::invalidIndex, "Invalid safetensors index: " + text);
  e.text_ = std::move(text);
  return e;
}

SafeTensorsError SafeTensorsError::invalidShardPath(std::string path) {
  SafeTensorsError e(Kind::invalidShardPath, "Unsafe shard path: " + path + ".");
  e.text_ = std::move(path);
  return e;
}

SafeTensorsError SafeTensorsError::invalidUTF8Header() {
  return SafeTensorsError(Kind::invalidUTF8Header, "Safetensors header is not valid UTF-8.");
}

}  // namespace SafeTensorsKit
