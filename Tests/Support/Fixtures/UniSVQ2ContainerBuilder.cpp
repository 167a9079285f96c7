#include "Support/Fixtures/UniSVQ2ContainerBuilder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "Support/Fixtures/SeededValues.h"

namespace TestFixtures {

std::vector<std::uint8_t> float32Bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> out;
  for (float v : values) appendLittleEndian(out, std::bit_cast<std::uint32_t>(v), 4);
  return out;
}

std::string defaultLDLMetadata() {
  return R"({"schema":"lumora.unisvq2.ldlq-metadata.v1","ordering":"column-groups-descending","block":128,"vector_dimension":4,"precision":"float32"})";
}

namespace {

std::vector<std::uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

UniSVQ2ContainerBuilder base(const std::string& name, std::int64_t rows, std::int64_t columns) {
  UniSVQ2ContainerBuilder b;
  b.json = R"({"projection":")" + name + R"(","shape":[)" + std::to_string(rows) + "," + std::to_string(columns) + "]}";
  return b;
}

}  // namespace

UniSVQ2ContainerBuilder UniSVQ2ContainerBuilder::seeded(const std::string& name, std::int64_t rows,
                                                        std::int64_t columns, std::uint64_t seed, Options options) {
  UniSVQ2ContainerBuilder b = base(name, rows, columns);
  SeededValues random(seed);
  const std::int64_t tiles = (rows / 128) * (columns / 128);
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * columns / 4));
  for (auto& c : codes) c = static_cast<std::uint8_t>(random.next());
  std::vector<float> scales(static_cast<std::size_t>(tiles));
  for (float& s : scales) s = 0.01f + 0.5f * (random.uniform() + 1.0f);
  std::vector<float> affineA(static_cast<std::size_t>(tiles * 16));
  for (std::size_t i = 0; i < affineA.size(); ++i) affineA[i] = ((i % 16) / 4 == (i % 4) ? 1.0f : 0.0f) + 0.1f * random.uniform();
  std::vector<float> affineB = random.uniforms(static_cast<std::size_t>(tiles * 4), 1.5f);

  auto signs = [&](std::int64_t n, std::vector<float>& values, std::vector<std::uint8_t>& bits) {
    values.resize(static_cast<std::size_t>(n));
    bits.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      const bool negative = (random.next() & 1) != 0;
      const float magnitude = options.unitMultipliers ? 1.0f : 1.0f + 0.5f * random.uniform();
      values[static_cast<std::size_t>(i)] = negative ? -magnitude : magnitude;
      bits[static_cast<std::size_t>(i)] = negative ? 0xFF : 0x01;
    }
  };
  std::vector<float> su, sv;
  std::vector<std::uint8_t> suSign, svSign;
  signs(columns, su, suSign);
  signs(rows, sv, svSign);

  b.planes.push_back({"codes", "uint8", {rows, columns / 4}, codes});
  b.planes.push_back({"scales", "float32", {rows / 128, columns / 128}, float32Bytes(scales)});
  b.planes.push_back({"affine_a", "float32", {rows / 128, columns / 128, 4, 4}, float32Bytes(affineA)});
  b.planes.push_back({"affine_b", "float32", {rows / 128, columns / 128, 4}, float32Bytes(affineB)});
  b.planes.push_back({"su", "float32", {columns}, float32Bytes(su)});
  b.planes.push_back({"sv", "float32", {rows}, float32Bytes(sv)});
  b.planes.push_back({"su_sign", "int8", {columns}, suSign});
  b.planes.push_back({"sv_sign", "int8", {rows}, svSign});
  b.planes.push_back({"ldl_metadata", "json", {}, textBytes(defaultLDLMetadata())});
  if (options.permutation) {
    std::vector<std::uint32_t> permutation(static_cast<std::size_t>(columns));
    std::iota(permutation.begin(), permutation.end(), 0u);
    for (std::size_t i = permutation.size() - 1; i > 0; --i) {
      std::swap(permutation[i], permutation[random.next() % (i + 1)]);
    }
    std::vector<std::uint8_t> data;
    for (std::uint32_t v : permutation) appendLittleEndian(data, v, 4);
    b.planes.push_back({"input_permutation", "uint32", {columns}, data});
  }
  if (options.correctionRank > 0) {
    const std::int64_t rank = options.correctionRank;
    b.planes.push_back({"correction_left", "float32", {rows, rank},
                        float32Bytes(random.uniforms(static_cast<std::size_t>(rows * rank), 0.1f))});
    b.planes.push_back({"correction_right", "float32", {rank, columns},
                        float32Bytes(random.uniforms(static_cast<std::size_t>(rank * columns), 0.1f))});
  }
  return b;
}

UniSVQ2ContainerBuilder UniSVQ2ContainerBuilder::identity(std::int64_t rows, std::int64_t columns, std::uint64_t seed) {
  UniSVQ2ContainerBuilder b = seeded("identity", rows, columns, seed, Options{});
  const std::int64_t tiles = (rows / 128) * (columns / 128);
  std::vector<float> affineA(static_cast<std::size_t>(tiles * 16), 0.0f);
  for (std::size_t i = 0; i < affineA.size(); ++i) affineA[i] = ((i % 16) / 4 == (i % 4)) ? 1.0f : 0.0f;
  b.setFloats("scales", std::vector<float>(static_cast<std::size_t>(tiles), 1.0f));
  b.setFloats("affine_a", affineA);
  b.setFloats("affine_b", std::vector<float>(static_cast<std::size_t>(tiles * 4), 0.0f));
  b.setFloats("su", std::vector<float>(static_cast<std::size_t>(columns), 1.0f));
  b.setFloats("sv", std::vector<float>(static_cast<std::size_t>(rows), 1.0f));
  b.plane("su_sign")->data.assign(static_cast<std::size_t>(columns), 1);
  b.plane("sv_sign")->data.assign(static_cast<std::size_t>(rows), 1);
  return b;
}

UniSVQ2ContainerBuilder::Plane* UniSVQ2ContainerBuilder::plane(const std::string& name) {
  for (Plane& p : planes) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void UniSVQ2ContainerBuilder::remove(const std::string& name) {
  planes.erase(std::remove_if(planes.begin(), planes.end(), [&](const Plane& p) { return p.name == name; }),
               planes.end());
}

void UniSVQ2ContainerBuilder::setFloats(const std::string& name, const std::vector<float>& values) {
  Plane* p = plane(name);
  if (p == nullptr) throw std::invalid_argument("no plane " + name);
  p->data = float32Bytes(values);
}

std::vector<float> UniSVQ2ContainerBuilder::floats(const std::string& name) const {
  for (const Plane& p : planes) {
    if (p.name != name) continue;
    std::vector<float> out(p.data.size() / 4);
    std::memcpy(out.data(), p.data.data(), out.size() * 4);
    return out;
  }
  throw std::invalid_argument("no plane " + name);
}

std::vector<std::uint8_t> UniSVQ2ContainerBuilder::bytes() const {
  std::vector<std::uint8_t> table;
  appendLittleEndian(table, planeCountOverride.value_or(static_cast<std::uint32_t>(planes.size())), 4);
  std::vector<std::uint8_t> payload;
  for (const Plane& p : planes) {
    appendLittleEndian(table, p.name.size(), 2);
    appendLittleEndian(table, p.dtype.size(), 2);
    appendLittleEndian(table, p.shape.size(), 4);
    appendLittleEndian(table, p.declaredOffset.value_or(payload.size()), 8);
    appendLittleEndian(table, p.declaredLength.value_or(p.data.size()), 8);
    table.insert(table.end(), p.name.begin(), p.name.end());
    table.insert(table.end(), p.dtype.begin(), p.dtype.end());
    for (std::int64_t d : p.shape) appendLittleEndian(table, static_cast<std::uint64_t>(d), 8);
    table.insert(table.end(), 32, 0);
    payload.insert(payload.end(), p.data.begin(), p.data.end());
  }
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  const std::uint64_t headerLength = 40 + json.size() + table.size();
  appendLittleEndian(out, version, 4);
  appendLittleEndian(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(headerLength) + headerLengthSkew), 4);
  appendLittleEndian(out, json.size(), 4);
  appendLittleEndian(out, table.size(), 4);
  appendLittleEndian(out, payload.size(), 8);
  appendLittleEndian(out, 0, 8);
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace TestFixtures
