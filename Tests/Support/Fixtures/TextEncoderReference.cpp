#include "Support/Fixtures/TextEncoderReference.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace TestFixtures {

std::uint16_t bf16Bits(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

float fromBF16Bits(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float roundedToBF16(float value) { return fromBF16Bits(bf16Bits(value)); }

std::vector<float> projectionReference(const std::vector<float>& input, const std::vector<float>& weights,
                                       std::int64_t rows, std::int64_t columns, std::int64_t inner) {
  if (static_cast<std::int64_t>(input.size()) < rows * inner ||
      static_cast<std::int64_t>(weights.size()) < columns * inner) {
    throw std::invalid_argument("projection reference sizes");
  }
  std::vector<float> out(static_cast<std::size_t>(rows * columns));
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) {
      double sum = 0;
      for (std::int64_t k = 0; k < inner; ++k) {
        sum += static_cast<double>(input[static_cast<std::size_t>(r * inner + k)]) *
               static_cast<double>(weights[static_cast<std::size_t>(c * inner + k)]);
      }
      out[static_cast<std::size_t>(r * columns + c)] = roundedToBF16(static_cast<float>(sum));
    }
  }
  return out;
}

std::vector<float> embeddingReference(const std::vector<float>& table, const std::vector<std::uint32_t>& tokens,
                                      std::int64_t columns) {
  std::vector<float> out;
  for (auto token : tokens) {
    for (std::int64_t c = 0; c < columns; ++c) {
      out.push_back(roundedToBF16(table.at(static_cast<std::size_t>(token * columns + c))));
    }
  }
  return out;
}

double normalisedMeanSquaredError(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return INFINITY;
  double error = 0, energy = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double d = static_cast<double>(actual[i]) - expected[i];
    if (std::isnan(d)) return INFINITY;
    error += d * d;
    energy += static_cast<double>(expected[i]) * expected[i];
  }
  if (energy == 0) return error == 0 ? 0 : INFINITY;
  return error / energy;
}

}  // namespace TestFixtures
