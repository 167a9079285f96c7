#pragma once
// The shared vocabulary of head artifact files: payload descriptors, the element types the head
// code writes, the safetensors writer and inventory check, canonical JSON and UTF-8 byte order.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraInference/GlintraImageHeadError.h"
#include "Platform/Json/Json.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

namespace LumoraInference {

// The (file name, exact byte count) of one payload file.
struct GlintraImageHeadPayload {
  std::string file;
  std::int64_t byteCount = 0;
  bool operator==(const GlintraImageHeadPayload&) const = default;

  static GlintraImageHeadPayload fromJson(const Platform::Json::Value& value,
                                          const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

enum class GlintraImageHeadDType { bf16, f32, i32, u8 };
LUMORA_RAW_ENUM(GlintraImageHeadDType, {GlintraImageHeadDType::bf16, "BF16"}, {GlintraImageHeadDType::f32, "F32"},
                {GlintraImageHeadDType::i32, "I32"}, {GlintraImageHeadDType::u8, "U8"})

struct GlintraImageHeadFiles {
  GlintraImageHeadFiles() = delete;
  using DType = GlintraImageHeadDType;

  struct Tensor {
    std::string name;
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> data;
  };

  // Exactly "BF16", "F32", "I32", "U8"; anything else gives no value.
  static std::optional<DType> dtype(std::string_view rawValue);
  static std::int64_t bytesPerElement(DType type);
};

// A complete safetensors file: sorted compact header holding "__metadata__", padded with spaces
// to a multiple of 8, then every payload back to back in the given order. Throws
// "Safetensors tensor NAME byte count differs from its shape" before producing anything.
std::vector<std::uint8_t> makeSafeTensorsData(const std::vector<GlintraImageHeadFiles::Tensor>& tensors,
                                              const std::map<std::string, std::string>& metadata);

// The file holds exactly `expectedNames`, packed back to back in that order from the start of
// the data section, with nothing after the last one. Messages begin with `label`.
void validateSafeTensorsInventory(const SafeTensorsKit::SafeTensorsFile& file,
                                  const std::vector<std::string>& expectedNames, std::string_view label);

// True exactly when `a` sorts strictly after `b` in raw UTF-8 byte order.
bool compareUTF8Bytes(std::string_view a, std::string_view b);
// Ascending raw UTF-8 byte order; ties keep their order.
void sortByUTF8Bytes(std::vector<std::string>& texts);

// Keys of every object sorted, pretty-printed, slashes not escaped, one trailing newline.
std::string canonicalJSONData(const Platform::Json::Value& value);

}  // namespace LumoraInference
