#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Json/RawEnum.h"

namespace SafeTensorsKit {

// The element types a safetensors header may name. The case order is part of the weight
// archive format (an archive stores a type as its position here plus one).
enum class SafeTensorDType { bf16, f16, f32, i64, i8, u8, i32, u32 };

LUMORA_RAW_ENUM(SafeTensorDType, {SafeTensorDType::bf16, "BF16"}, {SafeTensorDType::f16, "F16"},
                {SafeTensorDType::f32, "F32"}, {SafeTensorDType::i64, "I64"}, {SafeTensorDType::i8, "I8"},
                {SafeTensorDType::u8, "U8"}, {SafeTensorDType::i32, "I32"}, {SafeTensorDType::u32, "U32"})

inline constexpr std::array<SafeTensorDType, 8> allSafeTensorDTypes = {
    SafeTensorDType::bf16, SafeTensorDType::f16, SafeTensorDType::f32, SafeTensorDType::i64,
    SafeTensorDType::i8,   SafeTensorDType::u8,  SafeTensorDType::i32, SafeTensorDType::u32};

// The header's "dtype" text ("BF16", ...).
constexpr std::string_view rawValue(SafeTensorDType type) { return Platform::Json::rawValue(type); }

// Exactly the eight raw values; any other text (lower case included) gives no value.
constexpr std::optional<SafeTensorDType> safeTensorDTypeFromRawValue(std::string_view raw) {
  return Platform::Json::fromRawValue<SafeTensorDType>(raw);
}

constexpr std::uint64_t elementSize(SafeTensorDType type) {
  switch (type) {
    case SafeTensorDType::bf16:
    case SafeTensorDType::f16: return 2;
    case SafeTensorDType::f32:
    case SafeTensorDType::i32:
    case SafeTensorDType::u32: return 4;
    case SafeTensorDType::i64: return 8;
    case SafeTensorDType::i8:
    case SafeTensorDType::u8: return 1;
  }
  return 1;
}

}  // namespace SafeTensorsKit
