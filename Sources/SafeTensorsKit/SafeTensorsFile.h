#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SafeTensorsKit/SafeTensorDescriptor.h"
#include "SafeTensorsKit/SafeTensorsError.h"
#include "SafeTensorsKit/SafeTensorsMapping.h"

namespace SafeTensorsKit {

// A safetensors file opened read-only through one memory mapping and checked completely at
// open: a value exists only when its whole header is sound. Copies share the mapping; nothing
// changes after construction, so any number of threads may read one file at the same time.
// Payloads are never copied: byte views and spans point into the mapping.
class SafeTensorsFile {
 public:
  // The header as read, before any check of its tensors: "dtype", "shape" and "data_offsets"
  // of each entry, and "__metadata__" as text to text.
  struct RawTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint64_t> dataOffsets;
  };
  struct Header {
    std::map<std::string, std::string> metadata;
    // In header order (first appearance of each name).
    std::vector<std::pair<std::string, RawTensor>> tensors;
  };

  // Maps and checks the file. Throws `SafeTensorsError`.
  explicit SafeTensorsFile(const std::filesystem::path& url);

  const std::filesystem::path& url() const { return state_->url; }
  const std::map<std::string, std::string>& metadata() const { return state_->metadata; }
  const std::unordered_map<std::string, SafeTensorDescriptor>& tensors() const { return state_->tensors; }
  std::int64_t dataSectionOffset() const { return state_->dataSectionOffset; }
  std::int64_t fileSize() const { return state_->fileSize; }
  const std::shared_ptr<const SafeTensorsMapping>& mapping() const { return state_->mapping; }

  // Throws `tensorNotFound`.
  SafeTensorDescriptor descriptor(std::string_view name) const;
  // The payload of the named tensor as a view that keeps the mapping alive.
  MappedBytes data(std::string_view name) const;
  // The payload of `descriptor`, which must equal this file's entry of that name in every
  // field (else `tensorNotFound`); then as `SafeTensorsMapping::data`.
  MappedBytes data(const SafeTensorDescriptor& descriptor) const;

  // Calls `body` with the named tensor's bytes, valid only during the call.
  template <class Body>
  auto withTensorBytes(std::string_view name, Body&& body) const
      -> std::invoke_result_t<Body, std::span<const std::uint8_t>> {
    const SafeTensorDescriptor& entry = lookup(name);
    return state_->mapping->withBytes(entry.dataRange, std::forward<Body>(body));
  }

  // Calls `body` with every byte of the file, valid only during the call.
  template <class Body>
  auto withFileBytes(Body&& body) const -> std::invoke_result_t<Body, std::span<const std::uint8_t>> {
    return state_->mapping->withBytes(HalfOpenRange<std::int64_t>{0, state_->fileSize}, std::forward<Body>(body));
  }

 private:
  struct State {
    std::filesystem::path url;
    std::map<std::string, std::string> metadata;
    std::unordered_map<std::string, SafeTensorDescriptor> tensors;
    // Text key to header name, for names given in another Unicode composition.
    std::unordered_map<std::string, std::string> namesByTextKey;
    std::int64_t dataSectionOffset = 0;
    std::int64_t fileSize = 0;
    std::shared_ptr<const SafeTensorsMapping> mapping;
  };

  const SafeTensorDescriptor& lookup(std::string_view name) const;

  std::shared_ptr<const State> state_;
};

}  // namespace SafeTensorsKit
