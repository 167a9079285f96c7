#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraQuantization/BFloat16.h"

namespace LumoraQuantization {

// Facts only; `what()` is a short technical text.
class Int4G32QuantizationError : public LumoraCore::Error {
 public:
  enum class Kind { invalidDimensions, elementCountMismatch, nonFiniteInput, scaleOverflow };
  static Int4G32QuantizationError invalidDimensions(std::int64_t rows, std::int64_t columns);
  static Int4G32QuantizationError elementCountMismatch(std::int64_t expected, std::int64_t actual);
  static Int4G32QuantizationError nonFiniteInput(std::int64_t row, std::int64_t column);
  static Int4G32QuantizationError scaleOverflow(std::int64_t row, std::int64_t group);

  Kind kind() const { return kind_; }
  // (rows, columns), (expected, actual), (row, column) or (row, group).
  std::int64_t first() const { return first_; }
  std::int64_t second() const { return second_; }
  bool operator==(const Int4G32QuantizationError& o) const {
    return kind_ == o.kind_ && first_ == o.first_ && second_ == o.second_;
  }

 private:
  Int4G32QuantizationError(Kind kind, const char* name, std::int64_t a, std::int64_t b);
  Kind kind_;
  std::int64_t first_;
  std::int64_t second_;
};

// Signed 4-bit values (-7...7) packed two to a byte with one half-precision scale per 32
// consecutive columns of a row.
struct Int4G32PackedMatrix {
  static constexpr std::int64_t groupSize = 32;
  std::int64_t rows = 0;
  std::int64_t columns = 0;  // a positive multiple of 32
  // Element i = r * columns + c sits in byte i / 2: the low nibble when i is even, else the high
  // nibble, as 4-bit two's complement.
  std::vector<std::uint8_t> packedValues;
  // Scale of row r, group g at r * (columns / 32) + g.
  std::vector<std::uint16_t> scaleBitPatterns;

  // rows x columns singles: each value times its group's scale.
  std::vector<float> dequantized() const;
  bool operator==(const Int4G32PackedMatrix&) const = default;
};

struct Int4G32Quantizer {
  // Scale = largest magnitude / 7 in single precision (stored as half); each weight becomes
  // round-half-even(w / scale) clamped to -7...7, divided by the single-precision scale.
  // Throws `Int4G32QuantizationError`.
  static Int4G32PackedMatrix quantize(std::span<const BFloat16> weights, std::int64_t rows, std::int64_t columns);
};

}  // namespace LumoraQuantization
