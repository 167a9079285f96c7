#pragma once
#include <cstdint>
#include <vector>

#include "SafeTensorsKit/SafeTensorDType.h"

namespace TestFixtures {

// A small deterministic generator (SplitMix64) so fixtures are identical on every run.
class SeededValues {
 public:
  explicit SeededValues(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [-scale, scale).
  float uniform(float scale = 1.0f);
  std::vector<float> uniforms(std::size_t count, float scale = 1.0f);

 private:
  std::uint64_t state_;
};

// Little-endian element bytes of `values` in `dtype`: BF16 and F16 rounded to nearest even,
// integer types rounded half away from zero and saturated to the type's range.
std::vector<std::uint8_t> encodeElements(SafeTensorsKit::SafeTensorDType dtype, const std::vector<float>& values);
// The inverse (exact for the float types, a plain widening for the integer types).
std::vector<float> decodeElements(SafeTensorsKit::SafeTensorDType dtype, const std::uint8_t* bytes, std::size_t count);

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount);

}  // namespace TestFixtures
