#include "Support/FluxVAESynthetic.h"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace TestSupport {

uint16_t bf16FromFloat(float value) {
  uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

float floatFromBF16(uint16_t value) { return std::bit_cast<float>(static_cast<uint32_t>(value) << 16); }

namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void fillSyntheticVAETensor(const std::string& name, const std::vector<int64_t>& shape, uint16_t* values,
                            size_t count) {
  uint64_t state = 1469598103934665603ull;
  for (char c : name) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  auto uniform = [&](float low, float high) {
    double unit = static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0;
    return static_cast<float>(low + (high - low) * unit);
  };
  float low = -0.05f;
  float high = 0.05f;
  if (name == "bn.running_var") {
    low = 0.5f;
    high = 1.5f;
  } else if (name == "bn.running_mean") {
    low = -0.1f;
    high = 0.1f;
  } else if (endsWith(name, ".weight") && shape.size() >= 2) {
    int64_t fanIn = 1;
    for (size_t d = 1; d < shape.size(); ++d) fanIn *= shape[d];
    float bound = std::sqrt(3.0f / static_cast<float>(fanIn));
    if (name == "decoder.conv_out.weight") bound *= 0.3f;
    low = -bound;
    high = bound;
  } else if (endsWith(name, ".weight")) {
    low = 0.8f;
    high = 1.2f;
  }
  for (size_t i = 0; i < count; ++i) values[i] = bf16FromFloat(uniform(low, high));
}

void writeSyntheticSafeTensors(const std::filesystem::path& path, const std::vector<SyntheticTensor>& tensors,
                               int64_t fileBytes) {
  auto width = [](const std::string& dtype) -> uint64_t {
    if (dtype == "BF16" || dtype == "F16") return 2;
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "I64") return 8;
    return 1;
  };
  std::string header = "{";
  uint64_t offset = 0;
  std::vector<uint64_t> sizes;
  for (size_t t = 0; t < tensors.size(); ++t) {
    const auto& tensor = tensors[t];
    uint64_t count = 1;
    std::string shape = "[";
    for (size_t d = 0; d < tensor.shape.size(); ++d) {
      count *= static_cast<uint64_t>(tensor.shape[d]);
      if (d) shape.append(",");
      shape.append(std::to_string(tensor.shape[d]));
    }
    shape += "]";
    const uint64_t bytes = count * width(tensor.dtype);
    sizes.push_back(bytes);
    if (t) header.append(",");
    header.append("\"").append(tensor.name).append("\":{\"dtype\":\"").append(tensor.dtype);
    header.append("\",\"shape\":").append(shape).append(",\"data_offsets\":[").append(std::to_string(offset));
    header.append(",").append(std::to_string(offset + bytes)).append("]}");
    offset += bytes;
  }
  header += "}";
  if (fileBytes > 0) {
    const int64_t headerBytes = fileBytes - 8 - static_cast<int64_t>(offset);
    if (headerBytes < static_cast<int64_t>(header.size())) throw std::runtime_error("synthetic header does not fit");
    header.append(static_cast<size_t>(headerBytes) - header.size(), ' ');
  }
  // A bare file name lives in the current folder, which exists.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  auto temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    uint64_t length = header.size();
    uint8_t prefix[8];
    for (int b = 0; b < 8; ++b) prefix[b] = static_cast<uint8_t>(length >> (8 * b));
    out.write(reinterpret_cast<const char*>(prefix), 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<uint8_t> bytes;
    for (size_t t = 0; t < tensors.size(); ++t) {
      if (!tensors[t].fill) {
        // Zero tensors stay holes in the file.
        out.seekp(static_cast<std::streamoff>(sizes[t]), std::ios::cur);
        continue;
      }
      bytes.assign(sizes[t], 0);
      tensors[t].fill(bytes.data(), bytes.size());
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) throw std::runtime_error("could not write " + temporary.string());
  }
  std::filesystem::resize_file(temporary, 8 + header.size() + offset);
  std::filesystem::rename(temporary, path);
}

}  // namespace TestSupport
