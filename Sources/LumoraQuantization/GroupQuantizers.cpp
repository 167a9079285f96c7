#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "LumoraQuantization/HalfPrecision.h"
#include "LumoraQuantization/Int4G32Quantizer.h"
#include "LumoraQuantization/Int8G32Quantizer.h"

namespace LumoraQuantization {

namespace {

std::string describe(const char* name, std::int64_t a, std::int64_t b) {
  return std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

bool isNonFinite(float value) { return (std::bit_cast<std::uint32_t>(value) & 0x7F800000u) == 0x7F800000u; }

bool halfIsNonFinite(std::uint16_t bits) { return (bits & 0x7C00u) == 0x7C00u; }

// Round half to even, independent of the current rounding mode.
float roundHalfEven(float value) {
  const float floor = std::floor(value);
  const float difference = value - floor;
  if (difference < 0.5f) return floor;
  if (difference > 0.5f) return floor + 1.0f;
  return std::fmod(floor, 2.0f) == 0.0f ? floor : floor + 1.0f;
}

float clamp(float value, float limit) { return value < -limit ? -limit : (value > limit ? limit : value); }

}  // namespace

Int4G32QuantizationError::Int4G32QuantizationError(Kind kind, const char* name, std::int64_t a, std::int64_t b)
    : LumoraCore::Error(describe(name, a, b)), kind_(kind), first_(a), second_(b) {}
Int4G32QuantizationError Int4G32QuantizationError::invalidDimensions(std::int64_t rows, std::int64_t columns) {
  return {Kind::invalidDimensions, "invalidDimensions", rows, columns};
}
Int4G32QuantizationError Int4G32QuantizationError::elementCountMismatch(std::int64_t expected, std::int64_t actual) {
  return {Kind::elementCountMismatch, "elementCountMismatch", expected, actual};
}
Int4G32QuantizationError Int4G32QuantizationError::nonFiniteInput(std::int64_t row, std::int64_t column) {
  return {Kind::nonFiniteInput, "nonFiniteInput", row, column};
}
Int4G32QuantizationError Int4G32QuantizationError::scaleOverflow(std::int64_t row, std::int64_t group) {
  return {Kind::scaleOverflow, "scaleOverflow", row, group};
}

Int8G32QuantizationError::Int8G32QuantizationError(Kind kind, const char* name, std::int64_t a, std::int64_t b)
    : LumoraCore::Error(kind == Kind::dimensionOverflow ? std::string(name) : describe(name, a, b)),
      kind_(kind),
      first_(a),
      second_(b) {}
Int8G32QuantizationError Int8G32QuantizationError::invalidDimensions(std::int64_t rows, std::int64_t columns) {
  return {Kind::invalidDimensions, "invalidDimensions", rows, columns};
}
Int8G32QuantizationError Int8G32QuantizationError::elementCountMismatch(std::int64_t expected, std::int64_t actual) {
  return {Kind::elementCountMismatch, "elementCountMismatch", expected, actual};
}
Int8G32QuantizationError Int8G32QuantizationError::nonFiniteInput(std::int64_t row, std::int64_t column) {
  return {Kind::nonFiniteInput, "nonFiniteInput", row, column};
}
Int8G32QuantizationError Int8G32QuantizationError::scaleOverflow(std::int64_t row, std::int64_t group) {
  return {Kind::scaleOverflow, "scaleOverflow", row, group};
}
Int8G32QuantizationError Int8G32QuantizationError::dimensionOverflow() {
  return {Kind::dimensionOverflow, "dimensionOverflow", 0, 0};
}

Int4G32PackedMatrix Int4G32Quantizer::quantize(std::span<const BFloat16> weights, std::int64_t rows, std::int64_t columns) {
  using E = Int4G32QuantizationError;
  std::int64_t count = 0;
  // A product beyond 64 bits is not a matrix anyone can hold: its dimensions are invalid.
  if (rows < 1 || columns < 1 || columns % 32 != 0 || __builtin_mul_overflow(rows, columns, &count)) {
    throw E::invalidDimensions(rows, columns);
  }
  if (count != static_cast<std::int64_t>(weights.size())) {
    throw E::elementCountMismatch(count, static_cast<std::int64_t>(weights.size()));
  }
  Int4G32PackedMatrix out;
  out.rows = rows;
  out.columns = columns;
  const std::int64_t groups = columns / 32;
  out.packedValues.assign(static_cast<std::size_t>(count / 2), 0);
  out.scaleBitPatterns.assign(static_cast<std::size_t>(rows * groups), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const std::int64_t base = r * columns + 32 * g;
      float largest = 0.0f;
      for (std::int64_t k = 0; k < 32; ++k) {
        const float w = weights[static_cast<std::size_t>(base + k)].floatValue();
        if (isNonFinite(w)) throw E::nonFiniteInput(r, 32 * g + k);
        largest = std::fmax(largest, std::fabs(w));
      }
      const float scale = largest == 0.0f ? 0.0f : largest / 7.0f;
      const std::uint16_t half = halfBitsFromFloat(scale);
      if (halfIsNonFinite(half)) throw E::scaleOverflow(r, g);
      out.scaleBitPatterns[static_cast<std::size_t>(r * groups + g)] = half;
      if (scale == 0.0f) continue;
      for (std::int64_t k = 0; k < 32; ++k) {
        const std::int64_t i = base + k;
        const float w = weights[static_cast<std::size_t>(i)].floatValue();
        const auto q = static_cast<std::int32_t>(clamp(roundHalfEven(w / scale), 7.0f));
        const auto nibble = static_cast<std::uint8_t>(q & 0xF);
        std::uint8_t& byte = out.packedValues[static_cast<std::size_t>(i / 2)];
        if (i % 2 == 0) {
          byte = static_cast<std::uint8_t>((byte & 0xF0u) | nibble);
        } else {
          byte = static_cast<std::uint8_t>(byte | (nibble << 4));
        }
      }
    }
  }
  return out;
}

std::vector<float> Int4G32PackedMatrix::dequantized() const {
  std::vector<float> out(static_cast<std::size_t>(rows * columns));
  const std::int64_t groups = columns / groupSize;
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    const std::uint8_t byte = packedValues[static_cast<std::size_t>(i / 2)];
    const int nibble = (i % 2 == 0) ? (byte & 0xF) : (byte >> 4);
    const int value = nibble >= 8 ? nibble - 16 : nibble;
    const std::int64_t r = i / columns;
    const std::int64_t g = (i % columns) / groupSize;
    out[static_cast<std::size_t>(i)] =
        static_cast<float>(value) * floatFromHalfBits(scaleBitPatterns[static_cast<std::size_t>(r * groups + g)]);
  }
  return out;
}

Int8G32PackedMatrix Int8G32Quantizer::quantize(std::span<const float> weights, std::int64_t rows, std::int64_t columns) {
  using E = Int8G32QuantizationError;
  if (rows < 1 || columns < 1) throw E::invalidDimensions(rows, columns);
  std::int64_t count = 0, widened = 0, padded = 0, paddedCount = 0, scaleCount = 0;
  if (__builtin_mul_overflow(rows, columns, &count) || __builtin_add_overflow(columns, 31, &widened)) {
    throw E::dimensionOverflow();
  }
  padded = widened / 32 * 32;
  const std::int64_t groups = widened / 32;
  if (__builtin_mul_overflow(rows, padded, &paddedCount) || __builtin_mul_overflow(rows, groups, &scaleCount)) {
    throw E::dimensionOverflow();
  }
  if (count != static_cast<std::int64_t>(weights.size())) {
    throw E::elementCountMismatch(count, static_cast<std::int64_t>(weights.size()));
  }
  Int8G32PackedMatrix out;
  out.rows = rows;
  out.originalColumns = columns;
  out.paddedColumns = padded;
  out.quantizedValues.assign(static_cast<std::size_t>(paddedCount), 0);
  out.scaleBitPatterns.assign(static_cast<std::size_t>(scaleCount), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const std::int64_t begin = 32 * g;
      const std::int64_t end = std::min(begin + 32, columns);
      float largest = 0.0f;
      for (std::int64_t c = begin; c < end; ++c) {
        const float w = weights[static_cast<std::size_t>(r * columns + c)];
        if (isNonFinite(w)) throw E::nonFiniteInput(r, c);
        largest = std::fmax(largest, std::fabs(w));
      }
      const float scale = largest == 0.0f ? 0.0f : largest / 127.0f;
      const std::uint16_t half = halfBitsFromFloat(scale);
      if (halfIsNonFinite(half)) throw E::scaleOverflow(r, g);
      out.scaleBitPatterns[static_cast<std::size_t>(r * groups + g)] = half;
      if (scale == 0.0f) continue;
      for (std::int64_t c = begin; c < end; ++c) {
        const float w = weights[static_cast<std::size_t>(r * columns + c)];
        out.quantizedValues[static_cast<std::size_t>(r * padded + c)] =
            static_cast<std::int8_t>(clamp(roundHalfEven(w / scale), 127.0f));
      }
    }
  }
  return out;
}

Int8G32PackedMatrix Int8G32Quantizer::quantize(std::span<const BFloat16> weights, std::int64_t rows, std::int64_t columns) {
  std::vector<float> widened(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) widened[i] = weights[i].floatValue();
  return quantize(std::span<const float>(widened), rows, columns);
}

std::vector<float> Int8G32PackedMatrix::scales() const {
  std::vector<float> out(scaleBitPatterns.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = floatFromHalfBits(scaleBitPatterns[i]);
  return out;
}

std::vector<std::uint8_t> Int8G32PackedMatrix::quantizedBytes() const {
  std::vector<std::uint8_t> out(quantizedValues.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(quantizedValues[i]);
  return out;
}

std::vector<float> Int8G32PackedMatrix::dequantized(bool includingPadding) const {
  const std::int64_t width = includingPadding ? paddedColumns : originalColumns;
  const std::int64_t groups = groupsPerRow();
  std::vector<float> out(static_cast<std::size_t>(rows * width));
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < width; ++c) {
      const float scale = floatFromHalfBits(scaleBitPatterns[static_cast<std::size_t>(r * groups + c / groupSize)]);
      out[static_cast<std::size_t>(r * width + c)] =
          scale * static_cast<float>(quantizedValues[static_cast<std::size_t>(r * paddedColumns + c)]);
    }
  }
  return out;
}

}  // namespace LumoraQuantization
