#include "Support/Fixtures/WeightEncodings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "LumoraQuantization/HalfPrecision.h"
#include "LumoraQuantization/Int4G32Quantizer.h"
#include "LumoraQuantization/Int8G32Quantizer.h"
#include "LumoraWeights/LumoraUniSVQ2CPUProjection.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/WeightArchiveFixture.h"

namespace TestFixtures {

using namespace LumoraWeights;
using SafeTensorsKit::SafeTensorDType;

namespace {

std::vector<LumoraQuantization::BFloat16> toBF16(const std::vector<float>& values) {
  std::vector<LumoraQuantization::BFloat16> out;
  out.reserve(values.size());
  for (float v : values) out.emplace_back(v);
  return out;
}

void appendHalves(std::vector<std::uint8_t>& out, const std::vector<std::uint16_t>& halves) {
  for (std::uint16_t h : halves) appendLittleEndian(out, h, 2);
}

void checkCount(std::int64_t rows, std::int64_t columns, const std::vector<float>& values) {
  if (rows * columns != static_cast<std::int64_t>(values.size())) throw std::invalid_argument("value count");
}

int signedNibble(std::uint8_t byte, std::int64_t index) {
  const int nibble = (index % 2 == 0) ? (byte & 0xF) : (byte >> 4);
  return nibble >= 8 ? nibble - 16 : nibble;
}

EncodedTensor quantised(const std::string& name, LumoraWeightStorageEncoding encoding, std::int64_t rows,
                        std::int64_t columns, std::int64_t paddedColumns, SafeTensorDType scaleType,
                        std::vector<std::uint8_t> payload) {
  LumoraWeightTensorDescriptor d(name, SafeTensorDType::bf16, {rows, paddedColumns}, payload.size(), encoding,
                                 std::vector<std::int64_t>{rows, columns}, std::nullopt,
                                 LumoraWeightQuantization{32, scaleType, static_cast<std::uint64_t>(paddedColumns)});
  return EncodedTensor{std::move(d), std::move(payload)};
}

}  // namespace

LumoraWeightArchiveTensorInput EncodedTensor::input() const {
  return LumoraWeightArchiveTensorInput{descriptor, bytesProducer(payload)};
}

EncodedTensor encodeRaw(const std::string& name, SafeTensorDType dtype, std::vector<std::int64_t> shape,
                        const std::vector<float>& values, std::optional<std::uint32_t> alignment) {
  std::vector<std::uint8_t> bytes = encodeElements(dtype, values);
  LumoraWeightTensorDescriptor d(name, dtype, std::move(shape), bytes.size(), LumoraWeightStorageEncoding::raw,
                                 std::nullopt, alignment);
  return EncodedTensor{std::move(d), std::move(bytes)};
}

EncodedTensor encodeGroupwiseInt8(const std::string& name, std::int64_t rows, std::int64_t columns,
                                  const std::vector<float>& values) {
  checkCount(rows, columns, values);
  auto m = LumoraQuantization::Int8G32Quantizer::quantize(toBF16(values), rows, columns);
  std::vector<std::uint8_t> payload = m.quantizedBytes();
  appendHalves(payload, m.scaleBitPatterns);
  return quantised(name, LumoraWeightStorageEncoding::groupwiseInt8, rows, columns, m.paddedColumns,
                   SafeTensorDType::f16, std::move(payload));
}

EncodedTensor encodeGroupwiseInt4(const std::string& name, std::int64_t rows, std::int64_t columns,
                                  const std::vector<float>& values) {
  checkCount(rows, columns, values);
  auto m = LumoraQuantization::Int4G32Quantizer::quantize(toBF16(values), rows, columns);
  std::vector<std::uint8_t> payload = m.packedValues;
  appendHalves(payload, m.scaleBitPatterns);
  return quantised(name, LumoraWeightStorageEncoding::groupwiseInt4, rows, columns, columns, SafeTensorDType::f16,
                   std::move(payload));
}

EncodedTensor encodeNativeInt4UE8M0(const std::string& name, std::int64_t rows, std::int64_t columns,
                                    const std::vector<float>& values) {
  checkCount(rows, columns, values);
  const std::int64_t padded = (columns + 31) / 32 * 32;
  std::vector<std::uint8_t> nibbles(static_cast<std::size_t>(rows * padded / 2), 0);
  std::vector<std::uint8_t> exponents;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t g = 0; g < padded / 32; ++g) {
      float largest = 0;
      for (std::int64_t c = 32 * g; c < std::min(32 * g + 32, columns); ++c) {
        largest = std::fmax(largest, std::fabs(LumoraQuantization::BFloat16(values[static_cast<std::size_t>(r * columns + c)]).floatValue()));
      }
      // The smallest power of two that brings the block into -7...7.
      int exponent = largest == 0 ? -127 : static_cast<int>(std::ceil(std::log2(largest / 7.0f)));
      exponent = std::clamp(exponent, -127, 127);
      exponents.push_back(static_cast<std::uint8_t>(exponent + 127));
      for (std::int64_t c = 32 * g; c < std::min(32 * g + 32, columns); ++c) {
        const float w = LumoraQuantization::BFloat16(values[static_cast<std::size_t>(r * columns + c)]).floatValue();
        const int q = std::clamp(static_cast<int>(std::nearbyint(std::ldexp(w, -exponent))), -7, 7);
        const std::int64_t i = r * padded + c;
        std::uint8_t& byte = nibbles[static_cast<std::size_t>(i / 2)];
        byte = static_cast<std::uint8_t>(i % 2 == 0 ? ((byte & 0xF0) | (q & 0xF)) : ((byte & 0x0F) | ((q & 0xF) << 4)));
      }
    }
  }
  std::vector<std::uint8_t> payload = nibbles;
  payload.insert(payload.end(), exponents.begin(), exponents.end());
  return quantised(name, LumoraWeightStorageEncoding::nativeInt4UE8M0, rows, columns, padded, SafeTensorDType::u8,
                   std::move(payload));
}

EncodedTensor encodeUniSVQ2(const std::string& name, std::int64_t rows, std::int64_t columns, std::uint64_t seed,
                            UniSVQ2ContainerBuilder::Options options) {
  std::vector<std::uint8_t> container = UniSVQ2ContainerBuilder::seeded(name, rows, columns, seed, options).bytes();
  LumoraWeightTensorDescriptor d(name, SafeTensorDType::bf16, {rows, columns}, container.size(),
                                 LumoraWeightStorageEncoding::unisvq2, std::nullopt, std::nullopt,
                                 LumoraWeightQuantization{128, SafeTensorDType::f32, static_cast<std::uint64_t>(columns)});
  return EncodedTensor{std::move(d), std::move(container)};
}

std::vector<float> decodePayload(const LumoraWeightArchiveEntry& entry, std::span<const std::uint8_t> payload) {
  if (entry.storageEncoding == LumoraWeightStorageEncoding::raw) {
    std::size_t count = payload.size() / SafeTensorsKit::elementSize(entry.sourceDType);
    return decodeElements(entry.sourceDType, payload.data(), count);
  }
  if (entry.storageEncoding == LumoraWeightStorageEncoding::unisvq2) {
    return LumoraUniSVQ2CPUProjection(payload).denseWeights();
  }
  const std::int64_t rows = entry.originalDimensions.at(0);
  const std::int64_t columns = entry.originalDimensions.at(1);
  const std::int64_t padded = static_cast<std::int64_t>(entry.quantization->paddedColumns);
  const std::int64_t groups = padded / 32;
  std::vector<float> out(static_cast<std::size_t>(rows * columns));
  auto half = [&](std::size_t offset, std::int64_t index) {
    const std::size_t at = offset + 2 * static_cast<std::size_t>(index);
    return LumoraQuantization::floatFromHalfBits(static_cast<std::uint16_t>(payload[at] | (payload[at + 1] << 8)));
  };
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::int64_t i = r * padded + c;
      const std::int64_t scaleIndex = r * groups + c / 32;
      float value = 0;
      switch (entry.storageEncoding) {
        case LumoraWeightStorageEncoding::groupwiseInt8:
          value = static_cast<float>(static_cast<std::int8_t>(payload[static_cast<std::size_t>(i)])) *
                  half(static_cast<std::size_t>(rows * padded), scaleIndex);
          break;
        case LumoraWeightStorageEncoding::groupwiseInt4:
          value = static_cast<float>(signedNibble(payload[static_cast<std::size_t>(i / 2)], i)) *
                  half(static_cast<std::size_t>(rows * padded / 2), scaleIndex);
          break;
        case LumoraWeightStorageEncoding::nativeInt4UE8M0:
          value = std::ldexp(static_cast<float>(signedNibble(payload[static_cast<std::size_t>(i / 2)], i)),
                             static_cast<int>(payload[static_cast<std::size_t>(rows * padded / 2 + scaleIndex)]) - 127);
          break;
        default: break;
      }
      out[static_cast<std::size_t>(r * columns + c)] = value;
    }
  }
  return out;
}

std::vector<EncodedTensor> everyEncoding(std::uint64_t seed) {
  SeededValues random(seed);
  std::vector<EncodedTensor> out;
  for (SafeTensorDType dtype : SafeTensorsKit::allSafeTensorDTypes) {
    out.push_back(encodeRaw("raw." + std::string(SafeTensorsKit::rawValue(dtype)), dtype, {3, 5}, random.uniforms(15, 20.0f)));
  }
  out.push_back(encodeGroupwiseInt8("int8", 3, 40, random.uniforms(120)));
  out.push_back(encodeGroupwiseInt4("int4", 2, 64, random.uniforms(128)));
  out.push_back(encodeNativeInt4UE8M0("native_int4", 2, 48, random.uniforms(96)));
  out.push_back(encodeUniSVQ2("unisvq2", 128, 128, random.next()));
  return out;
}

std::vector<LumoraWeightArchiveTensorInput> inputsOf(const std::vector<EncodedTensor>& tensors) {
  std::vector<LumoraWeightArchiveTensorInput> out;
  for (const EncodedTensor& t : tensors) out.push_back(t.input());
  return out;
}

}  // namespace TestFixtures
