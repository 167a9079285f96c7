#pragma once
// The selective output head's state, built once per encoder: a 4-bit copy of the BF16 head and
// the work buffers of one selection, all shared storage.
#include <cstdint>
#include <memory>
#include <vector>

namespace mtl {
class Buffer;
}

namespace LumoraInference {

struct LumoraSelectiveHeadPlan {
  std::shared_ptr<mtl::Buffer> codes;              // rows x columns / 2
  std::shared_ptr<mtl::Buffer> scales;             // rows x columns / 64 halves
  std::shared_ptr<mtl::Buffer> biases;             // rows x columns / 64 halves
  std::shared_ptr<mtl::Buffer> approximateLogits;  // rows floats
  std::shared_ptr<mtl::Buffer> partials;           // 256 x 16 {float, id}
  std::shared_ptr<mtl::Buffer> candidateIDs;       // 16 ids
  std::shared_ptr<mtl::Buffer> exactResults;       // 16 {float, id}
  std::shared_ptr<mtl::Buffer> parameters;         // LumoraSelectiveHeadParameters

  // The best of the 16 rescored candidates (after the selection's dispatches completed): the
  // repetition penalty applied to recent tokens, equal values keep the smaller id, NaN never wins.
  std::int64_t selectToken(const std::vector<std::int64_t>& recentTokenIDs, float repetitionPenalty) const;
};

}  // namespace LumoraInference
