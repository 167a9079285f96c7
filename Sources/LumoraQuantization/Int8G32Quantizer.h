#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraQuantization/BFloat16.h"

namespace LumoraQuantization {

// Facts only; `what()` is a short technical text.
class Int8G32QuantizationError : public LumoraCore::Error {
 public:
  enum class Kind { invalidDimensions, elementCountMismatch, nonFiniteInput, scaleOverflow, dimensionOverflow };
  static Int8G32QuantizationError invalidDimensions(std::int64_t rows, std::int64_t columns);
  static Int8G32QuantizationError elementCountMismatch(std::int64_t expected, std::int64_t actual);
  static Int8G32QuantizationError nonFiniteInput(std::int64_t row, std::int64_t column);
  static Int8G32QuantizationError scaleOverflow(std::int64_t row, std::int64_t group);
  static Int8G32QuantizationError dimensionOverflow();

  Kind kind() const { return kind_; }
  std::int64_t first() const { return first_; }
  std::int64_t second() const { return second_; }
  bool operator==(const Int8G32QuantizationError& o) const {
    return kind_ == o.kind_ && first_ == o.first_ && second_ == o.second_;
  }

 private:
  Int8G32QuantizationError(Kind kind, const char* name, std::int64_t a, std::int64_t b);
  Kind kind_;
  std::int64_t first_;
  std::int64_t second_;
};

// Signed 8-bit values (-127...127), rows padded with zeros to a multiple of 32 columns, one
// half-precision scale per 32 columns of a row.
struct Int8G32PackedMatrix {
  static constexpr std::int64_t groupSize = 32;
  std::int64_t rows = 0;
  std::int64_t originalColumns = 0;
  std::int64_t paddedColumns = 0;
  std::vector<std::int8_t> quantizedValues;     // rows x paddedColumns, row-major
  std::vector<std::uint16_t> scaleBitPatterns;  // rows x groupsPerRow

  std::int64_t groupsPerRow() const { return paddedColumns / groupSize; }
  std::vector<float> scales() const;
  // The values as their two's complement bytes.
  std::vector<std::uint8_t> quantizedBytes() const;
  // rows x (paddedColumns with the padding, else originalColumns) singles.
  std::vector<float> dequantized(bool includingPadding) const;
  bool operator==(const Int8G32PackedMatrix&) const = default;
};

struct Int8G32Quantizer {
  // Scale = largest magnitude / 127 in single precision (stored as half); each weight becomes
  // round-half-even(w / scale) clamped to -127...127. Throws `Int8G32QuantizationError`.
  static Int8G32PackedMatrix quantize(std::span<const float> weights, std::int64_t rows, std::int64_t columns);
  // Each weight widened to a single, then as above.
  static Int8G32PackedMatrix quantize(std::span<const BFloat16> weights, std::int64_t rows, std::int64_t columns);
};

}  // namespace LumoraQuantization
