#pragma once
// Failures of the mask rasteriser and the PNG writer. Facts only; callers build the sentence.
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraImageIO {

class LumoraImageIOError : public LumoraCore::Error {
 public:
  enum class Kind {
    invalidDimensions,
    byteCountMismatch,
    destinationCreationFailed,
    finalizationFailed,
    dataProviderCreationFailed,
    imageCreationFailed
  };
  static LumoraImageIOError invalidDimensions(std::int64_t width, std::int64_t height) {
    return {Kind::invalidDimensions, width, height, {},
            "invalidDimensions(width: " + std::to_string(width) + ", height: " + std::to_string(height) + ")"};
  }
  static LumoraImageIOError byteCountMismatch(std::int64_t expected, std::int64_t actual) {
    return {Kind::byteCountMismatch, expected, actual, {},
            "byteCountMismatch(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")"};
  }
  static LumoraImageIOError destinationCreationFailed(std::string label) {
    return {Kind::destinationCreationFailed, 0, 0, label, "destinationCreationFailed(\"" + label + "\")"};
  }
  static LumoraImageIOError finalizationFailed(std::string label) {
    return {Kind::finalizationFailed, 0, 0, label, "finalizationFailed(\"" + label + "\")"};
  }
  static LumoraImageIOError dataProviderCreationFailed() {
    return {Kind::dataProviderCreationFailed, 0, 0, {}, "dataProviderCreationFailed"};
  }
  static LumoraImageIOError imageCreationFailed() { return {Kind::imageCreationFailed, 0, 0, {}, "imageCreationFailed"}; }

  Kind kind() const { return kind_; }
  std::int64_t first() const { return first_; }    // width, or expected
  std::int64_t second() const { return second_; }  // height, or actual
  const std::string& label() const { return label_; }
  bool operator==(const LumoraImageIOError& o) const {
    return kind_ == o.kind_ && first_ == o.first_ && second_ == o.second_ && label_ == o.label_;
  }

 private:
  LumoraImageIOError(Kind kind, std::int64_t first, std::int64_t second, std::string label, std::string message)
      : LumoraCore::Error(std::move(message)), kind_(kind), first_(first), second_(second), label_(std::move(label)) {}
  Kind kind_;
  std::int64_t first_;
  std::int64_t second_;
  std::string label_;
};

}  // namespace LumoraImageIO
