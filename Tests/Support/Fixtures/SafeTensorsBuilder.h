#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SafeTensorsKit/SafeTensorDType.h"

namespace TestFixtures {

// Builds safetensors files: tensors are packed in the order added, the header lists them in
// that order, and the header is padded with spaces to a multiple of 8 bytes as common writers do.
class SafeTensorsBuilder {
 public:
  struct Tensor {
    std::string name;
    SafeTensorsKit::SafeTensorDType dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
  };

  SafeTensorsBuilder& metadata(const std::string& key, const std::string& value);
  SafeTensorsBuilder& add(const std::string& name, SafeTensorsKit::SafeTensorDType dtype, std::vector<std::int64_t> shape,
                          std::vector<std::uint8_t> bytes);
  // Encodes `values` in `dtype` (see encodeElements); the count must match the shape.
  SafeTensorsBuilder& addValues(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                std::vector<std::int64_t> shape, const std::vector<float>& values);
  // Seeded uniform values in [-scale, scale).
  SafeTensorsBuilder& addSeeded(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                std::vector<std::int64_t> shape, std::uint64_t seed, float scale = 1.0f);
  SafeTensorsBuilder& padHeader(bool pad) {
    padHeader_ = pad;
    return *this;
  }

  const std::vector<Tensor>& tensors() const { return tensors_; }
  std::string headerJSON() const;
  std::vector<std::uint8_t> bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  std::map<std::string, std::string> metadata_;
  std::vector<Tensor> tensors_;
  bool padHeader_ = true;
};

// A file made of an 8-byte header length, `header` and `data`, for hand-made and broken headers.
std::vector<std::uint8_t> safeTensorsBytes(const std::string& header, const std::vector<std::uint8_t>& data = {});
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

}  // namespace TestFixtures
