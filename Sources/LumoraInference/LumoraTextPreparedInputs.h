#pragma once
#include <cstdint>
#include <vector>

namespace LumoraInference {

// A pass's checked token input as the GPU reads it: token ids, 1/0 attention mask and rotary
// positions, one 32-bit word per token.
struct LumoraTextPreparedInputs {
  std::vector<std::uint32_t> tokenWords;
  std::vector<std::uint32_t> maskWords;
  std::vector<std::uint32_t> positionWords;
  std::int64_t tokenCount = 0;
  std::int64_t positionOffset = 0;
  bool operator==(const LumoraTextPreparedInputs&) const = default;
};

}  // namespace LumoraInference
