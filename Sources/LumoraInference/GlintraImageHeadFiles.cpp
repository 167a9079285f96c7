#include "LumoraInference/GlintraImageHeadFiles.h"

#include <algorithm>
#include <set>

namespace LumoraInference {

GlintraImageHeadPayload GlintraImageHeadPayload::fromJson(const Platform::Json::Value& value,
                                                          const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  return {r.required<std::string>("file"), r.required<std::int64_t>("byteCount")};
}

Platform::Json::Value GlintraImageHeadPayload::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("file", file).required("byteCount", byteCount);
  return w.take();
}

std::optional<GlintraImageHeadDType> GlintraImageHeadFiles::dtype(std::string_view rawValue) {
  return Platform::Json::fromRawValue<DType>(rawValue);
}

std::int64_t GlintraImageHeadFiles::bytesPerElement(DType type) {
  switch (type) {
    case DType::bf16: return 2;
    case DType::f32:
    case DType::i32: return 4;
    case DType::u8: return 1;
  }
  return 1;
}

std::vector<std::uint8_t> makeSafeTensorsData(const std::vector<GlintraImageHeadFiles::Tensor>& tensors,
                                              const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [key, value] : metadata) meta[key] = value;
  header["__metadata__"] = std::move(meta);
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    std::int64_t elements = 1;
    bool overflow = false;
    for (std::int64_t d : tensor.shape) {
      overflow = overflow || d < 0 || __builtin_mul_overflow(elements, d, &elements);
    }
    std::int64_t bytes = 0;
    overflow = overflow ||
               __builtin_mul_overflow(elements, GlintraImageHeadFiles::bytesPerElement(tensor.dtype), &bytes);
    if (overflow || static_cast<std::uint64_t>(bytes) != tensor.data.size()) {
      throw GlintraImageHeadError("Safetensors tensor " + tensor.name + " byte count differs from its shape");
    }
    header[tensor.name] = {{"dtype", std::string(Platform::Json::rawValue(tensor.dtype))},
                           {"shape", tensor.shape},
                           {"data_offsets", {offset, offset + tensor.data.size()}}};
    offset += tensor.data.size();
  }
  // nlohmann::json keeps object keys sorted by their bytes; a slash is written escaped, as the
  // platform writer of the format's origin does with its sorted-keys option only.
  std::string text;
  for (char c : header.dump()) {
    if (c == '/') text += '\\';
    text += c;
  }
  while (text.size() % 8 != 0) text += ' ';
  std::vector<std::uint8_t> out;
  out.reserve(8 + text.size() + offset);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  for (const auto& tensor : tensors) out.insert(out.end(), tensor.data.begin(), tensor.data.end());
  return out;
}

void validateSafeTensorsInventory(const SafeTensorsKit::SafeTensorsFile& file,
                                  const std::vector<std::string>& expectedNames, std::string_view label) {
  const std::string prefix(label);
  std::set<std::string> expected(expectedNames.begin(), expectedNames.end());
  std::set<std::string> actual;
  for (const auto& [name, descriptor] : file.tensors()) actual.insert(name);
  if (expected != actual || file.tensors().size() != expectedNames.size()) {
    throw GlintraImageHeadError(prefix + ": tensor inventory differs (missing/extra tensors)");
  }
  std::uint64_t offset = 0;
  for (const auto& name : expectedNames) {
    const auto descriptor = file.descriptor(name);
    if (descriptor.dataOffsets.lowerBound != offset ||
        descriptor.dataOffsets.upperBound - descriptor.dataOffsets.lowerBound != descriptor.byteCount) {
      throw GlintraImageHeadError(prefix + ": tensor " + name + " is gapped, reordered or misbound");
    }
    offset = descriptor.dataOffsets.upperBound;
  }
  if (offset + static_cast<std::uint64_t>(file.dataSectionOffset()) != static_cast<std::uint64_t>(file.fileSize())) {
    throw GlintraImageHeadError(prefix + ": file holds unclaimed payload bytes");
  }
}

bool compareUTF8Bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y;
  }
  return a.size() > b.size();
}

void sortByUTF8Bytes(std::vector<std::string>& texts) {
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return compareUTF8Bytes(b, a); });
}

std::string canonicalJSONData(const Platform::Json::Value& value) {
  // Re-reading into the sorted-map form sorts the keys of every object by their bytes.
  const nlohmann::json sorted = nlohmann::json::parse(value.dump());
  return sorted.dump(2) + "\n";
}

}  // namespace LumoraInference
