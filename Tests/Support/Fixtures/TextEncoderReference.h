#pragma once
// Plain C++ references of the text encoder's kernels, for comparing device results.
#include <cstdint>
#include <vector>

namespace TestFixtures {

// A float rounded to BF16 (nearest, ties to even) and widened again.
float roundedToBF16(float value);
std::uint16_t bf16Bits(float value);
float fromBF16Bits(std::uint16_t bits);

// rows x inner inputs times `weights` (columns rows of inner values, already dequantised) in
// double precision, each output rounded to BF16.
std::vector<float> projectionReference(const std::vector<float>& input, const std::vector<float>& weights,
                                       std::int64_t rows, std::int64_t columns, std::int64_t inner);

// The rows of `table` (rows of `columns` values) picked by `tokens`, rounded to BF16.
std::vector<float> embeddingReference(const std::vector<float>& table, const std::vector<std::uint32_t>& tokens,
                                      std::int64_t columns);

// sum((a - b)^2) / sum(b^2) (0 when both are zero).
double normalisedMeanSquaredError(const std::vector<float>& actual, const std::vector<float>& expected);

}  // namespace TestFixtures
