#include "Support/FluxKleinReference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace FluxKleinReference {

namespace {

constexpr int64_t kWidth = 3072;
constexpr int64_t kHeads = 24;
constexpr int64_t kHead = 128;
constexpr double kEpsilon = 1e-6;
constexpr double kTheta = 2000.0;

uint64_t next(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  uint64_t z = state;
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdull;
  return z ^ (z >> 33);
}

double uniform(uint64_t& state) { return static_cast<double>(next(state) >> 11) * 0x1.0p-53; }

double silu(double x) { return x / (1.0 + std::exp(-x)); }

}  // namespace

uint16_t toBf16(double value) {
  float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

float fromBf16(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

Bf16 toBf16(const std::vector<float>& values) {
  Bf16 result(values.size());
  for (size_t i = 0; i < values.size(); ++i) result[i] = toBf16(values[i]);
  return result;
}

Bf16 randomBf16(size_t count, uint64_t seed, float range) {
  uint64_t state = seed;
  Bf16 result(count);
  for (auto& value : result) value = toBf16((uniform(state) * 2.0 - 1.0) * range);
  return result;
}

std::vector<int8_t> randomInt8(size_t count, uint64_t seed) {
  uint64_t state = seed;
  std::vector<int8_t> result(count);
  for (auto& value : result) value = static_cast<int8_t>(static_cast<int>(next(state) % 255) - 127);
  return result;
}

std::vector<float> randomFloats(size_t count, uint64_t seed, float low, float high) {
  uint64_t state = seed;
  std::vector<float> result(count);
  for (auto& value : result) value = static_cast<float>(low + (high - low) * uniform(state));
  return result;
}

double nmse(const std::vector<double>& actual, const std::vector<double>& expected) {
  if (actual.size() != expected.size()) return std::numeric_limits<double>::infinity();
  double error = 0.0, norm = 0.0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (!std::isfinite(actual[i]) || !std::isfinite(expected[i])) return std::numeric_limits<double>::infinity();
    error += (actual[i] - expected[i]) * (actual[i] - expected[i]);
    norm += expected[i] * expected[i];
  }
  return norm > 0.0 ? error / norm : error;
}

double nmse(const Bf16& actual, const Bf16& expected) {
  std::vector<double> a(actual.size()), b(expected.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = fromBf16(actual[i]);
  for (size_t i = 0; i < b.size(); ++i) b[i] = fromBf16(expected[i]);
  return nmse(a, b);
}

Quantized rotateQuantizeRows(const Bf16& input, int64_t tokens, int64_t columns) {
  Quantized result{std::vector<int8_t>(static_cast<size_t>(tokens * columns)), std::vector<float>(tokens)};
  std::vector<float> rotated(static_cast<size_t>(columns));
  for (int64_t t = 0; t < tokens; ++t) {
    bool bad = false;
    for (int64_t base = 0; base < columns; base += 1024) {
      float* group = rotated.data() + base;
      for (int64_t i = 0; i < 1024; ++i) {
        float value = fromBf16(input[t * columns + base + i]);
        if (!std::isfinite(value)) {
          bad = true;
          value = 0.0f;
        }
        group[i] = value;
      }
      for (int64_t half = 1; half < 1024; half <<= 1) {
        for (int64_t butterfly = 0; butterfly < 512; ++butterfly) {
          int64_t first = (butterfly / half) * (2 * half) + butterfly % half;
          float a = group[first], b = group[first + half];
          group[first] = a + b;
          group[first + half] = a - b;
        }
      }
      for (int64_t i = 0; i < 1024; ++i) group[i] = group[i] * 0.03125f;
    }
    float largest = 0.0f;
    for (float value : rotated) largest = std::fmax(largest, std::fabs(value));
    const float multiplier = largest > 0.0f ? 127.0f / largest : 0.0f;
    result.scales[t] = bad ? 0.0f : (largest > 0.0f ? largest / 127.0f : 1.0f);
    for (int64_t c = 0; c < columns; ++c) {
      float scaled = rotated[c] * multiplier;
      float rounded = std::clamp(std::nearbyint(scaled), -127.0f, 127.0f);
      result.values[t * columns + c] = static_cast<int8_t>(rounded);
    }
  }
  return result;
}

std::vector<double> rotateRows(const std::vector<double>& matrix, int64_t rows, int64_t columns) {
  std::vector<double> result = matrix;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t base = 0; base < columns; base += 1024) {
      double* group = result.data() + r * columns + base;
      for (int64_t half = 1; half < 1024; half <<= 1) {
        for (int64_t butterfly = 0; butterfly < 512; ++butterfly) {
          int64_t first = (butterfly / half) * (2 * half) + butterfly % half;
          double a = group[first], b = group[first + half];
          group[first] = a + b;
          group[first + half] = a - b;
        }
      }
      for (int64_t i = 0; i < 1024; ++i) group[i] /= 32.0;
    }
  }
  return result;
}

Bf16 w8a8Projection(const std::vector<int8_t>& weights, const std::vector<float>& weightScales,
                    const std::vector<int8_t>& quantized, const std::vector<float>& scales, int64_t tokens,
                    int64_t rows, int64_t columns) {
  Bf16 result(static_cast<size_t>(tokens * rows));
  for (int64_t t = 0; t < tokens; ++t) {
    const int8_t* a = quantized.data() + t * columns;
    for (int64_t r = 0; r < rows; ++r) {
      const int8_t* w = weights.data() + r * columns;
      int64_t sum = 0;
      for (int64_t k = 0; k < columns; ++k) sum += static_cast<int64_t>(a[k]) * w[k];
      float value = static_cast<float>(static_cast<int32_t>(sum)) * scales[t];
      value = value * weightScales[r];
      result[t * rows + r] = toBf16(value);
    }
  }
  return result;
}

Bf16 bf16Projection(const Bf16& weights, const Bf16& input, int64_t tokens, int64_t rows, int64_t columns) {
  std::vector<float> w(weights.size()), x(input.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = fromBf16(weights[i]);
  for (size_t i = 0; i < x.size(); ++i) x[i] = fromBf16(input[i]);
  Bf16 result(static_cast<size_t>(tokens * rows));
  for (int64_t t = 0; t < tokens; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      double sum = 0.0;
      for (int64_t k = 0; k < columns; ++k) sum += static_cast<double>(x[t * columns + k]) * w[r * columns + k];
      result[t * rows + r] = toBf16(sum);
    }
  }
  return result;
}

Bf16 modulatedNorm(const Bf16& input, const Bf16& modulation, int64_t offset, int64_t rows) {
  Bf16 result(input.size());
  for (int64_t r = 0; r < rows; ++r) {
    double mean = 0.0, variance = 0.0;
    for (int64_t c = 0; c < kWidth; ++c) mean += fromBf16(input[r * kWidth + c]);
    mean /= kWidth;
    for (int64_t c = 0; c < kWidth; ++c) {
      double centred = fromBf16(input[r * kWidth + c]) - mean;
      variance += centred * centred;
    }
    variance /= kWidth;
    const double inverse = 1.0 / std::sqrt(variance + kEpsilon);
    for (int64_t c = 0; c < kWidth; ++c) {
      double shift = fromBf16(modulation[offset + c]);
      double scale = fromBf16(modulation[offset + kWidth + c]);
      double value = (fromBf16(input[r * kWidth + c]) - mean) * inverse * (1.0 + scale) + shift;
      result[r * kWidth + c] = toBf16(value);
    }
  }
  return result;
}

Bf16 silu(const Bf16& input) {
  Bf16 result(input.size());
  for (size_t i = 0; i < input.size(); ++i) result[i] = toBf16(silu(fromBf16(input[i])));
  return result;
}

void swiglu(const Bf16& input, int64_t inputColumns, int64_t inputOffset, Bf16& output, int64_t outputColumns,
            int64_t outputOffset, int64_t rows) {
  constexpr int64_t kHalf = 9216;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < kHalf; ++c) {
      double gate = fromBf16(input[r * inputColumns + inputOffset + c]);
      double up = fromBf16(input[r * inputColumns + inputOffset + kHalf + c]);
      output[r * outputColumns + outputOffset + c] = toBf16(silu(gate) * up);
    }
  }
}

void gatedResidual(Bf16& residual, const Bf16& update, const Bf16& modulation, int64_t offset) {
  for (size_t i = 0; i < residual.size(); ++i) {
    double gate = fromBf16(modulation[offset + static_cast<int64_t>(i) % kWidth]);
    residual[i] = toBf16(fromBf16(residual[i]) + gate * fromBf16(update[i]));
  }
}

void copyRows(const Bf16& source, int64_t sourceColumns, int64_t sourceRow, Bf16& destination,
              int64_t destinationColumns, int64_t destinationRow, int64_t rows, int64_t columns) {
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) {
      destination[(destinationRow + r) * destinationColumns + c] = source[(sourceRow + r) * sourceColumns + c];
    }
  }
}

void qkNormRoPE(const Bf16& qkv, int64_t qkvColumns, int64_t rows, const Bf16& queryScale, const Bf16& keyScale,
                const std::vector<float>& positions, Bf16& query, Bf16& key, Bf16& value, int64_t rowOffset) {
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t target = rowOffset + r;
    for (int64_t h = 0; h < kHeads; ++h) {
      for (int part = 0; part < 2; ++part) {
        const uint16_t* x = qkv.data() + r * qkvColumns + part * kWidth + h * kHead;
        const Bf16& weights = part == 0 ? queryScale : keyScale;
        double meanSquare = 0.0;
        for (int64_t d = 0; d < kHead; ++d) meanSquare += static_cast<double>(fromBf16(x[d])) * fromBf16(x[d]);
        meanSquare /= kHead;
        const double inverse = 1.0 / std::sqrt(meanSquare + kEpsilon);
        double normalised[kHead];
        for (int64_t d = 0; d < kHead; ++d) normalised[d] = fromBf16(x[d]) * inverse * fromBf16(weights[d]);
        Bf16& out = part == 0 ? query : key;
        for (int64_t pair = 0; pair < kHead / 2; ++pair) {
          const double frequency = std::pow(kTheta, -static_cast<double>(pair % 16) / 16.0);
          const double angle = positions[target * 4 + pair / 16] * frequency;
          const double c = std::cos(angle), s = std::sin(angle);
          const double even = normalised[2 * pair], odd = normalised[2 * pair + 1];
          out[target * kWidth + h * kHead + 2 * pair] = toBf16(even * c - odd * s);
          out[target * kWidth + h * kHead + 2 * pair + 1] = toBf16(even * s + odd * c);
        }
      }
      for (int64_t d = 0; d < kHead; ++d) {
        value[target * kWidth + h * kHead + d] = qkv[r * qkvColumns + 2 * kWidth + h * kHead + d];
      }
    }
  }
}

Bf16 jointAttention(const Bf16& query, const Bf16& key, const Bf16& value, int64_t rows) {
  Bf16 result(static_cast<size_t>(rows * kWidth));
  const double scale = 1.0 / std::sqrt(128.0);
  std::vector<double> scores(static_cast<size_t>(rows));
  for (int64_t h = 0; h < kHeads; ++h) {
    for (int64_t q = 0; q < rows; ++q) {
      double largest = -std::numeric_limits<double>::infinity();
      for (int64_t k = 0; k < rows; ++k) {
        double dot = 0.0;
        for (int64_t d = 0; d < kHead; ++d) {
          dot += static_cast<double>(fromBf16(query[q * kWidth + h * kHead + d])) *
                 fromBf16(key[k * kWidth + h * kHead + d]);
        }
        scores[k] = dot * scale;
        largest = std::max(largest, scores[k]);
      }
      double total = 0.0;
      for (auto& s : scores) {
        s = std::exp(s - largest);
        total += s;
      }
      for (int64_t d = 0; d < kHead; ++d) {
        double sum = 0.0;
        for (int64_t k = 0; k < rows; ++k) sum += scores[k] * fromBf16(value[k * kWidth + h * kHead + d]);
        result[q * kWidth + h * kHead + d] = toBf16(sum / total);
      }
    }
  }
  return result;
}

Bf16 timestepEmbedding(float timestep) {
  Bf16 result(256);
  for (int i = 0; i < 128; ++i) {
    const double frequency = std::exp(-std::log(10000.0) * i / 128.0);
    const double argument = static_cast<double>(timestep) * 1000.0 * frequency;
    result[i] = toBf16(std::cos(argument));
    result[128 + i] = toBf16(std::sin(argument));
  }
  return result;
}

}  // namespace FluxKleinReference
