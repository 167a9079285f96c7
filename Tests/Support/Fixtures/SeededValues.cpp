#include "Support/Fixtures/SeededValues.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraQuantization/BFloat16.h"
#include "LumoraQuantization/HalfPrecision.h"

namespace TestFixtures {

using SafeTensorsKit::SafeTensorDType;

std::uint64_t SeededValues::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

float SeededValues::uniform(float scale) {
  const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;  // [0, 1)
  return static_cast<float>((unit * 2.0 - 1.0) * static_cast<double>(scale));
}

std::vector<float> SeededValues::uniforms(std::size_t count, float scale) {
  std::vector<float> out(count);
  for (float& v : out) v = uniform(scale);
  return out;
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount) {
  for (int i = 0; i < byteCount; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

namespace {

template <class T>
std::uint64_t saturated(float v) {
  double r = std::round(static_cast<double>(v));
  if (std::isnan(r)) r = 0;
  r = std::fmax(r, static_cast<double>(std::numeric_limits<T>::lowest()));
  r = std::fmin(r, static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<std::uint64_t>(static_cast<T>(r));
}

}  // namespace

std::vector<std::uint8_t> encodeElements(SafeTensorDType dtype, const std::vector<float>& values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * SafeTensorsKit::elementSize(dtype));
  for (float v : values) {
    switch (dtype) {
      case SafeTensorDType::bf16: appendLittleEndian(out, LumoraQuantization::BFloat16(v).bitPattern, 2); break;
      case SafeTensorDType::f16: appendLittleEndian(out, LumoraQuantization::halfBitsFromFloat(v), 2); break;
      case SafeTensorDType::f32: appendLittleEndian(out, std::bit_cast<std::uint32_t>(v), 4); break;
      case SafeTensorDType::i64: appendLittleEndian(out, saturated<std::int64_t>(v), 8); break;
      case SafeTensorDType::i8: appendLittleEndian(out, saturated<std::int8_t>(v), 1); break;
      case SafeTensorDType::u8: appendLittleEndian(out, saturated<std::uint8_t>(v), 1); break;
      case SafeTensorDType::i32: appendLittleEndian(out, saturated<std::int32_t>(v), 4); break;
      case SafeTensorDType::u32: appendLittleEndian(out, saturated<std::uint32_t>(v), 4); break;
    }
  }
  return out;
}

std::vector<float> decodeElements(SafeTensorDType dtype, const std::uint8_t* bytes, std::size_t count) {
  std::vector<float> out(count);
  const std::size_t size = SafeTensorsKit::elementSize(dtype);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t raw = 0;
    for (std::size_t k = 0; k < size; ++k) raw |= static_cast<std::uint64_t>(bytes[i * size + k]) << (8 * k);
    switch (dtype) {
      case SafeTensorDType::bf16:
        out[i] = LumoraQuantization::BFloat16::fromBitPattern(static_cast<std::uint16_t>(raw)).floatValue();
        break;
      case SafeTensorDType::f16: out[i] = LumoraQuantization::floatFromHalfBits(static_cast<std::uint16_t>(raw)); break;
      case SafeTensorDType::f32: out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
      case SafeTensorDType::i64: out[i] = static_cast<float>(static_cast<std::int64_t>(raw)); break;
      case SafeTensorDType::i8: out[i] = static_cast<float>(static_cast<std::int8_t>(raw)); break;
      case SafeTensorDType::u8: out[i] = static_cast<float>(static_cast<std::uint8_t>(raw)); break;
      case SafeTensorDType::i32: out[i] = static_cast<float>(static_cast<std::int32_t>(raw)); break;
      case SafeTensorDType::u32: out[i] = static_cast<float>(static_cast<std::uint32_t>(raw)); break;
    }
  }
  return out;
}

}  // namespace TestFixtures
