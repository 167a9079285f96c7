#include "Support/OpTestHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace TestSupport {

double tolerance(OpKind kind) {
  switch (kind) {
    case OpKind::exact: return 0.0;
    case OpKind::float32: return 1e-10;
    case OpKind::bfloat16Products: return 1e-10;
    case OpKind::bfloat16Output: return 1e-5;
    case OpKind::attention: return 1e-4;
    case OpKind::quantised: return 1e-5;
  }
  return 0.0;
}

const char* toString(OpKind kind) {
  switch (kind) {
    case OpKind::exact: return "exact";
    case OpKind::float32: return "float32";
    case OpKind::bfloat16Products: return "bfloat16Products";
    case OpKind::bfloat16Output: return "bfloat16Output";
    case OpKind::attention: return "attention";
    case OpKind::quantised: return "quantised";
  }
  return "?";
}

double normalisedMeanSquaredError(std::span<const double> expected, std::span<const double> actual) {
  double error = 0, energy = 0;
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (!std::isfinite(expected[i]) || !std::isfinite(actual[i])) continue;
    error += (expected[i] - actual[i]) * (expected[i] - actual[i]);
    energy += expected[i] * expected[i];
  }
  return energy == 0 ? error : error / energy;
}

void runOpCases(std::span<const OpCase> cases) {
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.op + " [" + c.shape + "]");
    std::vector<double> expected = c.reference();
    std::vector<double> actual = c.device();
    ASSERT_EQ(actual.size(), expected.size()) << c.op << " [" << c.shape << "]: output sizes differ";
    size_t nonFinite = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      bool expectedFinite = std::isfinite(expected[i]), actualFinite = std::isfinite(actual[i]);
      if (expectedFinite && actualFinite) continue;
      bool same = (std::isnan(expected[i]) && std::isnan(actual[i])) || expected[i] == actual[i];
      if (!same && nonFinite++ < 3) {
        ADD_FAILURE() << c.op << " [" << c.shape << "]: element " << i << " is " << actual[i] << ", expected "
                      << expected[i];
      }
    }
    double limit = c.tolerance.value_or(tolerance(c.kind));
    double nmse = normalisedMeanSquaredError(expected, actual);
    EXPECT_LE(nmse, limit) << c.op << " [" << c.shape << "]: nmse " << nmse << " > " << limit << " ("
                           << toString(c.kind) << ")";
  }
}

std::vector<float> randomValues(size_t count, uint32_t seed, float low, float high) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<float> values(count);
  for (auto& value : values) value = uniform(random);
  return values;
}

std::vector<int8_t> randomInt8(size_t count, uint32_t seed, int low, int high) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> uniform(low, high);
  std::vector<int8_t> values(count);
  for (auto& value : values) value = static_cast<int8_t>(uniform(random));
  return values;
}

uint16_t toBF16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x40);
  bits += 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

float fromBF16(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

std::vector<uint16_t> toBF16(std::span<const float> values) {
  std::vector<uint16_t> result(values.size());
  for (size_t i = 0; i < values.size(); ++i) result[i] = toBF16(values[i]);
  return result;
}

std::vector<float> roundedThroughBF16(std::span<const float> values) {
  std::vector<float> result(values.size());
  for (size_t i = 0; i < values.size(); ++i) result[i] = fromBF16(toBF16(values[i]));
  return result;
}

}  // namespace TestSupport
