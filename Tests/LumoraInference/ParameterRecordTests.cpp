// The kernels read the parameter records byte for byte: every field at its offset, in order,
// little-endian, floats as their exact bit patterns.
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "LumoraInference/LumoraTextParameterRecords.h"

namespace {

using namespace LumoraInference;

// The bytes of 32-bit words, little-endian.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> bytes;
  for (auto value : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return bytes;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

template <class R>
std::vector<std::uint8_t> asVector(const R& record) {
  auto bytes = recordBytes(record);
  return {bytes.begin(), bytes.end()};
}

TEST(ParameterRecords, FieldsLieAtConsecutiveOffsetsInOrder) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> actual;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"causal attention",
       [] { return asVector(LumoraCausalAttentionParameters{1, 2, 3, 4, 5, 6, 0.25f, 7}); },
       words({1, 2, 3, 4, 5, 6, bits(0.25f), 7})},
      {"causal attention partial",
       [] { return asVector(LumoraCausalAttentionPartialParameters{1, 2, 3, 4, 5, 6, 7}); },
       words({1, 2, 3, 4, 5, 6, 7, 0x3DB504F3})},
      {"attention",
       [] { return asVector(LumoraAttentionParameters{1, 2, 3, 4, 0.5f, 6, 7, 8}); },
       words({1, 2, 3, 4, bits(0.5f), 6, 7, 8})},
      {"linear", [] { return asVector(LumoraLinearParameters{1, 2, 3, 4}); }, words({1, 2, 3, 4})},
      {"glintra linear",
       [] { return asVector(LumoraGlintraLinearParameters{1, 2, 3, 4, 1.5f, -2.0f, 3.25f}); },
       words({1, 2, 3, 4, bits(1.5f), bits(-2.0f), bits(3.25f)})},
      {"glintra multi linear",
       [] { return asVector(LumoraGlintraMultiLinearParameters{1, 2, 3, 4, 5, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f}); },
       words({1, 2, 3, 4, 5, bits(0.5f), bits(1.5f), bits(2.5f), bits(-0.5f), bits(-1.5f), bits(-2.5f)})},
      {"glintra multi LoRA",
       [] { return asVector(LumoraGlintraMultiLoRAParameters{1, 2, 3, 4, 0.75f}); },
       words({1, 2, 3, 4, bits(0.75f)})},
      {"glintra input norm",
       [] { return asVector(LumoraGlintraInputNormParameters{1, 2, 3, 4}); },
       words({1, 2, 3, 4})},
      {"decode QKV rope",
       [] {
         LumoraDecodeQKVRopeParameters record{1, 2, 3, 4, 5};
         record.theta = 1000000.0f;
         return asVector(record);
       },
       words({1, 2, 3, 4, 5, 0x358637BD, bits(1000000.0f), 0})},
      {"input norm scale",
       [] { return asVector(LumoraInputNormScaleParameters{1, 2, 0, 0}); },
       words({1, 2, 0, 0})},
      {"text scatter", [] { return asVector(LumoraTextScatterParameters{1, 2, 3, 0}); }, words({1, 2, 3, 0})},
      {"selective head",
       [] { return asVector(LumoraSelectiveHeadParameters{1, 128, 2, 0}); },
       words({1, 128, 2, 0})},
      {"tail", [] { return asVector(LumoraTailParameters{1, 2, 1}); }, words({1, 2, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual(), c.expected);
  }
}

TEST(ParameterRecords, DecodeConstantsAreTheExactBitPatterns) {
  // Recomputing 1/sqrt(128) or 1e-6 in another precision would change the bits the kernels see.
  EXPECT_EQ(bits(LumoraCausalAttentionPartialParameters{}.scoreScale), 0x3DB504F3u);
  EXPECT_EQ(bits(LumoraDecodeQKVRopeParameters{}.epsilon), 0x358637BDu);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(kScoreScale128Bits), 0.088388346f);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(kDecodeEpsilonBits), 1e-6f);
  // Every other field of a default record is zero.
  EXPECT_EQ(asVector(LumoraAttentionParameters{}), words({0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
