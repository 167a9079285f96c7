#include "Support/Fixtures/SafeTensorsBuilder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Support/Fixtures/SeededValues.h"

namespace TestFixtures {

SafeTensorsBuilder& SafeTensorsBuilder::metadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
  return *this;
}

SafeTensorsBuilder& SafeTensorsBuilder::add(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                            std::vector<std::int64_t> shape, std::vector<std::uint8_t> bytes) {
  tensors_.push_back(Tensor{name, dtype, std::move(shape), std::move(bytes)});
  return *this;
}

SafeTensorsBuilder& SafeTensorsBuilder::addValues(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                                  std::vector<std::int64_t> shape, const std::vector<float>& values) {
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  if (count != static_cast<std::int64_t>(values.size())) throw std::invalid_argument("value count does not match shape");
  return add(name, dtype, std::move(shape), encodeElements(dtype, values));
}

SafeTensorsBuilder& SafeTensorsBuilder::addSeeded(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                                  std::vector<std::int64_t> shape, std::uint64_t seed, float scale) {
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  SeededValues values(seed);
  return addValues(name, dtype, std::move(shape), values.uniforms(static_cast<std::size_t>(count), scale));
}

std::string SafeTensorsBuilder::headerJSON() const {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata_.empty()) header["__metadata__"] = metadata_;
  std::uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["dtype"] = std::string(SafeTensorsKit::rawValue(t.dtype));
    entry["shape"] = t.shape;
    entry["data_offsets"] = {offset, offset + t.bytes.size()};
    header[t.name] = entry;
    offset += t.bytes.size();
  }
  std::string text = header.dump();
  if (padHeader_) {
    while (text.size() % 8 != 0) text.push_back(' ');
  }
  return text;
}

std::vector<std::uint8_t> SafeTensorsBuilder::bytes() const {
  std::vector<std::uint8_t> data;
  for (const Tensor& t : tensors_) data.insert(data.end(), t.bytes.begin(), t.bytes.end());
  return safeTensorsBytes(headerJSON(), data);
}

void SafeTensorsBuilder::write(const std::filesystem::path& path) const { writeBytes(path, bytes()); }

std::vector<std::uint8_t> safeTensorsBytes(const std::string& header, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  appendLittleEndian(out, header.size(), 8);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace TestFixtures
