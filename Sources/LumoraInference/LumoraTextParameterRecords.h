#pragma once
// The constant records the text encoder's kernels read: each a run of little-endian 32-bit
// fields (unsigned integers or IEEE single floats) in a fixed order with no gaps, copied byte
// for byte into a shared-storage buffer bound beside the kernel's data. The kernels read these
// exact layouts, so a field is never reordered, widened or dropped. `reserved` fields are 0
// unless a builder gives them a meaning.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace LumoraInference {

// 1/sqrt(128) and 1e-6 as the exact bit patterns the decode kernels expect.
inline constexpr std::uint32_t kScoreScale128Bits = 0x3DB504F3u;
inline constexpr std::uint32_t kDecodeEpsilonBits = 0x358637BDu;

// The record of the cached causal attention kernels (32 bytes).
struct LumoraCausalAttentionParameters {
  std::uint32_t queryCount = 0;
  std::uint32_t keyCount = 0;
  std::uint32_t queryHeads = 0;
  std::uint32_t keyValueHeads = 0;
  std::uint32_t headDimension = 0;
  std::uint32_t queryPositionOffset = 0;
  float scoreScale = 0;
  std::uint32_t causal = 0;
  bool operator==(const LumoraCausalAttentionParameters&) const = default;
};

// The record of the key-chunked decode attention kernels (32 bytes).
struct LumoraCausalAttentionPartialParameters {
  std::uint32_t keyCount = 0;
  std::uint32_t chunkKeyCount = 0;
  std::uint32_t chunkCount = 0;
  std::uint32_t queryHeads = 0;
  std::uint32_t keyValueHeads = 0;
  std::uint32_t headDimension = 0;
  std::uint32_t queryPositionOffset = 0;
  float scoreScale = std::bit_cast<float>(kScoreScale128Bits);
  bool operator==(const LumoraCausalAttentionPartialParameters&) const = default;
};

// The record of whole-sequence attention and rotary kernels (32 bytes).
struct LumoraAttentionParameters {
  std::uint32_t sequence = 0;
  std::uint32_t queryHeads = 0;
  std::uint32_t keyValueHeads = 0;
  std::uint32_t headDimension = 0;
  float scoreScale = 0;
  std::uint32_t causal = 0;
  std::uint32_t batchCount = 0;
  std::uint32_t reserved = 0;
  bool operator==(const LumoraAttentionParameters&) const = default;
};

// The record of the dense and group-quantised linear kernels, of the hidden-state copy and of
// the butterfly step (16 bytes). `reserved` is the linear kernels' tile-order flag.
struct LumoraLinearParameters {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t inner = 0;
  std::uint32_t reserved = 0;
  bool operator==(const LumoraLinearParameters&) const = default;
};

// The record of the lattice linear kernels (28 bytes).
struct LumoraGlintraLinearParameters {
  std::uint32_t rows = 0;
  std::uint32_t columnCount = 0;
  std::uint32_t inner = 0;
  std::uint32_t reserved = 0;
  float scale = 0;
  float zero = 0;
  float delta3 = 0;
  bool operator==(const LumoraGlintraLinearParameters&) const = default;
};

// One grouped decode step of three lattice projections over one input row (44 bytes).
struct LumoraGlintraMultiLinearParameters {
  std::uint32_t rows = 0;
  std::uint32_t columns0 = 0;
  std::uint32_t columns1 = 0;
  std::uint32_t columns2 = 0;
  std::uint32_t inner = 0;
  float scale0 = 0;
  float scale1 = 0;
  float scale2 = 0;
  float zero0 = 0;
  float zero1 = 0;
  float zero2 = 0;
  bool operator==(const LumoraGlintraMultiLinearParameters&) const = default;
};

// The grouped low-rank correction beside a grouped lattice step (20 bytes).
struct LumoraGlintraMultiLoRAParameters {
  std::uint32_t planeCount = 0;
  std::uint32_t rank = 0;
  std::uint32_t slices = 0;
  std::uint32_t reserved = 0;
  float scale = 0;
  bool operator==(const LumoraGlintraMultiLoRAParameters&) const = default;
};

// The input step of a grouped lattice projection (16 bytes).
struct LumoraGlintraInputNormParameters {
  std::uint32_t mode = 0;
  std::uint32_t columns = 0;
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
  bool operator==(const LumoraGlintraInputNormParameters&) const = default;
};

// The fused decode step: query/key norm, rotary positions, cache store (32 bytes).
struct LumoraDecodeQKVRopeParameters {
  std::uint32_t queryHeads = 0;
  std::uint32_t keyValueHeads = 0;
  std::uint32_t headDimension = 0;
  std::uint32_t keyValueWidth = 0;
  std::uint32_t cachePosition = 0;
  float epsilon = std::bit_cast<float>(kDecodeEpsilonBits);
  float theta = 0;
  std::uint32_t reserved = 0;
  bool operator==(const LumoraDecodeQKVRopeParameters&) const = default;
};

// The folded input-normalisation scale (16 bytes).
struct LumoraInputNormScaleParameters {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
  bool operator==(const LumoraInputNormScaleParameters&) const = default;
};

// The image-token scatter kernels (16 bytes).
struct LumoraTextScatterParameters {
  std::uint32_t tokenCount = 0;
  std::uint32_t width = 0;
  std::uint32_t sequenceLength = 0;
  std::uint32_t reserved = 0;
  bool operator==(const LumoraTextScatterParameters&) const = default;
};

// The selective output head (16 bytes); groupsPerRow is columns / 64.
struct LumoraSelectiveHeadParameters {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t groupsPerRow = 0;
  std::uint32_t reserved = 0;
  bool operator==(const LumoraSelectiveHeadParameters&) const = default;
};

// The fused residual tail (12 bytes).
struct LumoraTailParameters {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t roundSum = 0;
  bool operator==(const LumoraTailParameters&) const = default;
};

// A record type: trivially copyable, made only of 4-byte fields, so its memory image is the record.
template <class R>
concept LumoraTextParameterRecord = std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R> &&
                                    sizeof(R) % 4 == 0 && alignof(R) == 4;

// The record's bytes as the kernels read them.
template <LumoraTextParameterRecord R>
std::array<std::uint8_t, sizeof(R)> recordBytes(const R& record) {
  static_assert(std::endian::native == std::endian::little, "records are little-endian on the device and host");
  std::array<std::uint8_t, sizeof(R)> bytes{};
  std::memcpy(bytes.data(), &record, sizeof(R));
  return bytes;
}

static_assert(sizeof(LumoraCausalAttentionParameters) == 32);
static_assert(sizeof(LumoraCausalAttentionPartialParameters) == 32);
static_assert(sizeof(LumoraAttentionParameters) == 32);
static_assert(sizeof(LumoraLinearParameters) == 16);
static_assert(sizeof(LumoraGlintraLinearParameters) == 28);
static_assert(sizeof(LumoraGlintraMultiLinearParameters) == 44);
static_assert(sizeof(LumoraGlintraMultiLoRAParameters) == 20);
static_assert(sizeof(LumoraGlintraInputNormParameters) == 16);
static_assert(sizeof(LumoraDecodeQKVRopeParameters) == 32);
static_assert(sizeof(LumoraInputNormScaleParameters) == 16);
static_assert(sizeof(LumoraTextScatterParameters) == 16);
static_assert(sizeof(LumoraSelectiveHeadParameters) == 16);
static_assert(sizeof(LumoraTailParameters) == 12);

}  // namespace LumoraInference
