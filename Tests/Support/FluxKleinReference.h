#pragma once
// Plain C++ references of the FLUX Klein kernels: f64 arithmetic (f32 where a kernel's integer
// or float steps are reproduced exactly), rounded to BF16 wherever the kernel stores BF16.
// Matrices are row-major; BF16 values are their 16-bit patterns.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace FluxKleinReference {

using Bf16 = std::vector<uint16_t>;

uint16_t toBf16(double value);  // round to nearest even (through float)
float fromBf16(uint16_t value);
Bf16 toBf16(const std::vector<float>& values);

// Seeded values in [-range, range], already representable in BF16.
Bf16 randomBf16(size_t count, uint64_t seed, float range = 1.0f);
std::vector<int8_t> randomInt8(size_t count, uint64_t seed);
std::vector<float> randomFloats(size_t count, uint64_t seed, float low, float high);

// Normalised mean squared error: sum (a - b)^2 / sum b^2 (b the reference); infinity when
// sizes differ or a value is not finite.
double nmse(const std::vector<double>& actual, const std::vector<double>& expected);
double nmse(const Bf16& actual, const Bf16& expected);

// The orthonormal Walsh-Hadamard rotation of each 1024-column group, then int8 with one scale
// (absmax / 127) per row, in the kernel's float steps.
struct Quantized {
  std::vector<int8_t> values;
  std::vector<float> scales;
};
Quantized rotateQuantizeRows(const Bf16& input, int64_t tokens, int64_t columns);
// The rotation alone (f64), for preparing weights: rotates each row of a [rows x columns] matrix.
std::vector<double> rotateRows(const std::vector<double>& matrix, int64_t rows, int64_t columns);

// out[t][r] = bf16(((float)sum q[t][k] w[r][k]) * scales[t] * weightScales[r]), exactly.
Bf16 w8a8Projection(const std::vector<int8_t>& weights, const std::vector<float>& weightScales,
                    const std::vector<int8_t>& quantized, const std::vector<float>& scales, int64_t tokens,
                    int64_t rows, int64_t columns);
Bf16 bf16Projection(const Bf16& weights, const Bf16& input, int64_t tokens, int64_t rows, int64_t columns);

Bf16 modulatedNorm(const Bf16& input, const Bf16& modulation, int64_t offset, int64_t rows);
Bf16 silu(const Bf16& input);
// Rows of `input` (stride inputColumns) into `output` (stride outputColumns), in place.
void swiglu(const Bf16& input, int64_t inputColumns, int64_t inputOffset, Bf16& output, int64_t outputColumns,
            int64_t outputOffset, int64_t rows);
void gatedResidual(Bf16& residual, const Bf16& update, const Bf16& modulation, int64_t offset);
void copyRows(const Bf16& source, int64_t sourceColumns, int64_t sourceRow, Bf16& destination,
              int64_t destinationColumns, int64_t destinationRow, int64_t rows, int64_t columns);
// Writes rows rowOffset.. of query, key and value (each [n x 3072]).
void qkNormRoPE(const Bf16& qkv, int64_t qkvColumns, int64_t rows, const Bf16& queryScale, const Bf16& keyScale,
                const std::vector<float>& positions, Bf16& query, Bf16& key, Bf16& value, int64_t rowOffset);
Bf16 jointAttention(const Bf16& query, const Bf16& key, const Bf16& value, int64_t rows);
Bf16 timestepEmbedding(float timestep);

}  // namespace FluxKleinReference
