#include "LumoraWeights/LumoraUniSVQ2CPUProjection.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "LumoraWeights/ByteCursor.h"
#include "Platform/Json/Json.h"
#include "SafeTensorsKit/TextKey.h"

namespace LumoraWeights {

namespace {

using Error = LumoraUniSVQ2CPUError;

constexpr std::uint64_t headerSize = 40;
constexpr std::uint64_t signedLimit = 1ULL << 63;
constexpr std::int64_t tile = 128;
constexpr float sqrtTwo = 1.4142135f;

struct Plane {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::span<const std::uint8_t> data;
};

using Planes = std::map<std::string, Plane>;

struct Container {
  std::string projection;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  Planes planes;
};

std::string textOf(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A JSON number as a signed 64-bit integer with its fractional part dropped.
std::optional<std::int64_t> truncatedInteger(const Platform::Json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Container parseContainer(std::span<const std::uint8_t> data) {
  const std::uint64_t size = data.size();
  ByteCursor<Error> cursor(data, 0, size, Error::invalidContainer());
  if (size < 8 || std::memcmp(data.data(), LumoraUniSVQ2CPUProjection::magic, 8) != 0) throw Error::invalidContainer();
  cursor.skip(8);
  const std::uint32_t version = cursor.u32();
  const std::uint64_t headerLength = cursor.u32();
  const std::uint64_t jsonLength = cursor.u32();
  const std::uint64_t tableLength = cursor.u32();
  const std::uint64_t payloadLength = cursor.u64();
  cursor.u64();  // reserved
  if (version != 1 || payloadLength >= signedLimit) throw Error::invalidContainer();
  // J and T are 32-bit and H + P stays below 2^63 + 2^32: neither sum can wrap.
  if (headerSize + jsonLength + tableLength != headerLength || headerLength + payloadLength != size) {
    throw Error::invalidContainer();
  }

  Container container;
  const Platform::Json::Value document =
      Platform::Json::parse(textOf(data.subspan(headerSize, static_cast<std::size_t>(jsonLength))));
  if (!document.is_object()) throw Error::invalidShape();
  auto projection = document.find("projection");
  auto shape = document.find("shape");
  if (projection == document.end() || !projection->is_string()) throw Error::invalidShape();
  if (shape == document.end() || !shape->is_array() || shape->size() != 2) throw Error::invalidShape();
  std::optional<std::int64_t> rows = truncatedInteger((*shape)[0]);
  std::optional<std::int64_t> columns = truncatedInteger((*shape)[1]);
  if (!rows || !columns) throw Error::invalidShape();
  container.projection = projection->get<std::string>();

  ByteCursor<Error> table(data, headerSize + jsonLength, size, Error::invalidContainer());
  const std::uint32_t planeCount = table.u32();
  if (planeCount < 9 || planeCount > 12) throw Error::invalidContainer();
  for (std::uint32_t i = 0; i < planeCount; ++i) {
    const std::uint16_t nameLength = table.u16();
    const std::uint16_t dtypeLength = table.u16();
    const std::uint32_t rank = table.u32();
    const std::uint64_t offset = table.u64();
    if (offset >= signedLimit) throw Error::invalidPayload();
    const std::uint64_t length = table.u64();
    if (length >= signedLimit) throw Error::invalidPayload();
    std::span<const std::uint8_t> nameBytes = table.bytes(nameLength);
    if (!SafeTensorsKit::isValidUTF8(nameBytes)) throw Error::invalidContainer();
    std::span<const std::uint8_t> dtypeBytes = table.bytes(dtypeLength);
    if (!SafeTensorsKit::isValidUTF8(dtypeBytes)) throw Error::invalidContainer();
    Plane plane;
    plane.dtype = textOf(dtypeBytes);
    for (std::uint32_t d = 0; d < rank; ++d) {
      const std::int64_t dimension = static_cast<std::int64_t>(table.u64());
      if (dimension <= 0) throw Error::invalidShape();
      plane.shape.push_back(dimension);
    }
    table.skip(32);
    std::string name = textOf(nameBytes);
    // Both values are below 2^63, so the sum cannot wrap.
    if (name.empty() || container.planes.count(name) != 0 || offset + length > payloadLength) {
      throw Error::invalidPayload();
    }
    plane.data = data.subspan(static_cast<std::size_t>(headerLength + offset), static_cast<std::size_t>(length));
    container.planes.emplace(std::move(name), std::move(plane));
  }
  container.rows = *rows;
  container.columns = *columns;
  return container;
}

std::size_t elementSizeOf(const std::string& dtype) {
  if (dtype == "uint8" || dtype == "int8") return 1;
  if (dtype == "float32" || dtype == "uint32") return 4;
  return 0;
}

// The plane's elements when it exists with exactly this dtype, shape and byte count.
template <class T>
std::vector<T> readPlane(const Planes& planes, const std::string& name, const std::string& dtype,
                         const std::vector<std::int64_t>& shape) {
  auto it = planes.find(name);
  if (it == planes.end() || it->second.dtype != dtype || it->second.shape != shape) throw Error::invalidPlane(name);
  std::uint64_t count = 1;
  for (std::int64_t d : shape) {
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count)) throw Error::invalidPlane(name);
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, elementSizeOf(dtype), &bytes) || bytes != it->second.data.size()) {
    throw Error::invalidPlane(name);
  }
  static_assert(std::endian::native == std::endian::little, "planes are little-endian");
  std::vector<T> out(static_cast<std::size_t>(count));
  if (bytes != 0) std::memcpy(out.data(), it->second.data.data(), static_cast<std::size_t>(bytes));
  return out;
}

bool allFinite(const std::vector<float>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

void checkMetadata(const Planes& planes) {
  auto it = planes.find("ldl_metadata");
  if (it == planes.end()) throw Error::invalidPayload();
  Platform::Json::Value document;
  try {
    document = Platform::Json::parse(textOf(it->second.data));
  } catch (const Platform::Json::DecodingError&) {
    throw Error::invalidPayload();
  }
  if (!document.is_object()) throw Error::invalidPayload();
  auto stringIs = [&](const char* key, const char* expected) {
    auto v = document.find(key);
    return v != document.end() && v->is_string() && v->get<std::string>() == expected;
  };
  auto integerIs = [&](const char* key, std::int64_t expected) {
    auto v = document.find(key);
    if (v == document.end()) return false;
    try {
      return Platform::Json::decode<std::int64_t>(*v) == expected;
    } catch (const Platform::Json::DecodingError&) {
      return false;
    }
  };
  if (!stringIs("schema", "lumora.unisvq2.ldlq-metadata.v1") || !stringIs("ordering", "column-groups-descending") ||
      !integerIs("block", 128) || !integerIs("vector_dimension", 4) || !stringIs("precision", "float32")) {
    throw Error::invalidPayload();
  }
}

}  // namespace

void walshHadamard128(float* values, std::size_t stride) {
  for (std::size_t h = 1; h < 128; h *= 2) {
    for (std::size_t s = 0; s < 128; s += 2 * h) {
      for (std::size_t i = 0; i < h; ++i) {
        float& x = values[(s + i) * stride];
        float& y = values[(s + i + h) * stride];
        const float a = x;
        const float b = y;
        x = (a + b) / sqrtTwo;
        y = (a - b) / sqrtTwo;
      }
    }
  }
}

LumoraUniSVQ2CPUProjection::LumoraUniSVQ2CPUProjection(std::span<const std::uint8_t> containerData) {
  const Container container = parseContainer(containerData);
  const Planes& planes = container.planes;
  const std::int64_t rows = container.rows;
  const std::int64_t columns = container.columns;
  if (rows < 1 || columns < 1 || rows % tile != 0 || columns % tile != 0) throw Error::invalidShape();
  const std::int64_t tileRows = rows / tile;
  const std::int64_t tileColumns = columns / tile;

  codes_ = readPlane<std::uint8_t>(planes, "codes", "uint8", {rows, columns / 4});
  scales_ = readPlane<float>(planes, "scales", "float32", {tileRows, tileColumns});
  affineA_ = readPlane<float>(planes, "affine_a", "float32", {tileRows, tileColumns, 4, 4});
  affineB_ = readPlane<float>(planes, "affine_b", "float32", {tileRows, tileColumns, 4});
  inputSigns_ = readPlane<float>(planes, "su", "float32", {columns});
  if (planes.count("input_permutation") != 0) {
    std::vector<std::uint32_t> permutation = readPlane<std::uint32_t>(planes, "input_permutation", "uint32", {columns});
    std::vector<bool> seen(static_cast<std::size_t>(columns), false);
    for (std::uint32_t v : permutation) {
      if (static_cast<std::int64_t>(v) >= columns || seen[v]) throw Error::invalidPayload();
      seen[v] = true;
    }
    inputPermutation_ = std::move(permutation);
  }
  outputSigns_ = readPlane<float>(planes, "sv", "float32", {rows});
  if (planes.count("correction_left") != 0 || planes.count("correction_right") != 0) {
    auto left = planes.find("correction_left");
    if (left == planes.end() || left->second.shape.size() != 2 || left->second.shape[0] != rows ||
        left->second.shape[1] < 1) {
      throw Error::invalidPlane("correction_left");
    }
    const std::int64_t rank = left->second.shape[1];
    correctionLeft_ = readPlane<float>(planes, "correction_left", "float32", {rows, rank});
    correctionRight_ = readPlane<float>(planes, "correction_right", "float32", {rank, columns});
    correctionRank_ = rank;
  }
  for (float scale : scales_) {
    if (!std::isfinite(scale) || !(scale > 0)) throw Error::invalidPayload();
  }
  if (!allFinite(inputSigns_) || !allFinite(outputSigns_) || !allFinite(affineA_) || !allFinite(affineB_)) {
    throw Error::invalidPayload();
  }
  const std::vector<std::int8_t> inputSignBits = readPlane<std::int8_t>(planes, "su_sign", "int8", {columns});
  const std::vector<std::int8_t> outputSignBits = readPlane<std::int8_t>(planes, "sv_sign", "int8", {rows});
  for (const auto* signs : {&inputSignBits, &outputSignBits}) {
    for (std::int8_t s : *signs) {
      if (s != 1 && s != -1) throw Error::invalidPayload();
    }
  }
  auto signsAgree = [](const std::vector<float>& values, const std::vector<std::int8_t>& signs) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      if ((values[j] >= 0) != (signs[j] == 1)) return false;
    }
    return true;
  };
  if (!signsAgree(inputSigns_, inputSignBits) || !signsAgree(outputSigns_, outputSignBits)) throw Error::invalidPayload();
  auto signsExact = [](const std::vector<float>& values, const std::vector<std::int8_t>& signs) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (values[j] != static_cast<float>(signs[j])) return false;
    }
    return true;
  };
  inputSignsNormalized_ = signsExact(inputSigns_, inputSignBits) && signsExact(outputSigns_, outputSignBits);
  checkMetadata(planes);
  name_ = container.projection;
  rows_ = rows;
  columns_ = columns;
}

std::vector<float> LumoraUniSVQ2CPUProjection::denseWeights() const {
  const std::size_t rows = static_cast<std::size_t>(rows_);
  const std::size_t columns = static_cast<std::size_t>(columns_);
  const std::size_t tileColumns = columns / tile;
  std::vector<float> q(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; c += 4) {
      const std::size_t t = (r / tile) * tileColumns + c / tile;
      const std::uint8_t packed = codes_[r * (columns / 4) + c / 4];
      float code[4];
      for (int l = 0; l < 4; ++l) code[l] = static_cast<float>((packed >> (2 * l)) & 3u);
      for (std::size_t k = 0; k < 4; ++k) {
        float v = affineB_[4 * t + k];
        v = v + affineA_[16 * t + 0 * 4 + k] * code[0];
        v = v + affineA_[16 * t + 1 * 4 + k] * code[1];
        v = v + affineA_[16 * t + 2 * 4 + k] * code[2];
        v = v + affineA_[16 * t + 3 * 4 + k] * code[3];
        q[r * columns + c + k] = scales_[t] * v;
      }
    }
  }
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r0 = 0; r0 < rows; r0 += tile) walshHadamard128(&q[r0 * columns + c], columns);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) q[r * columns + c] = q[r * columns + c] * outputSigns_[r];
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c0 = 0; c0 < columns; c0 += tile) walshHadamard128(&q[r * columns + c0], 1);
  }
  std::vector<float> dense(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < columns; ++j) {
      const std::size_t target = inputPermutation_ ? (*inputPermutation_)[j] : j;
      dense[r * columns + target] = q[r * columns + j] * inputSigns_[j];
    }
  }
  return dense;
}

std::vector<float> LumoraUniSVQ2CPUProjection::project(std::span<const float> input, std::int64_t count) const {
  std::int64_t expected = 0;
  if (count < 0 || __builtin_mul_overflow(count, columns_, &expected) ||
      expected != static_cast<std::int64_t>(input.size())) {
    throw Error::invalidShape();
  }
  const std::vector<float> dense = denseWeights();
  const std::size_t rows = static_cast<std::size_t>(rows_);
  const std::size_t columns = static_cast<std::size_t>(columns_);
  const std::size_t rank = static_cast<std::size_t>(correctionRank_);
  std::vector<float> output(static_cast<std::size_t>(count) * rows);
  std::vector<float> hidden(rank);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const float* x = input.data() + i * columns;
    for (std::size_t k = 0; k < rank; ++k) {
      float h = 0.0f;
      for (std::size_t c = 0; c < columns; ++c) h = h + x[c] * (*correctionRight_)[k * columns + c];
      hidden[k] = h;
    }
    for (std::size_t j = 0; j < rows; ++j) {
      const float* w = dense.data() + j * columns;
      float y = 0.0f;
      for (std::size_t c = 0; c < columns; ++c) y = y + x[c] * w[c];
      for (std::size_t k = 0; k < rank; ++k) y = y + hidden[k] * (*correctionLeft_)[j * rank + k];
      if (!std::isfinite(y)) throw Error::invalidPayload();
      output[i * rows + j] = y;
    }
  }
  return output;
}

}  // namespace LumoraWeights
