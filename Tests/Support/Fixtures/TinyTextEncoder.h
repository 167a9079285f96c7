#pragma once
// A tiny decoder-only text model (grouped-query attention with heads of 128, SiLU-gated MLP,
// query/key norms, NeoX rotary positions) with seeded BF16 weights, written in the weight
// archive's layout under the root "model", and a plain C++ forward pass that reproduces the
// encoder's reference BF16 arithmetic step by step.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Support/Fixtures/WeightEncodings.h"

namespace TestFixtures {

struct TinyTextModel {
  std::int64_t layers = 3;
  std::int64_t hidden = 64;
  std::int64_t intermediate = 96;
  std::int64_t heads = 2;
  std::int64_t keyValueHeads = 1;
  std::int64_t vocabulary = 48;
  float theta = 1000000.0f;
  // Every tensor's values (already BF16), by archive name.
  std::map<std::string, std::vector<float>> tensors;

  static TinyTextModel make(std::uint64_t seed, std::int64_t layers = 3, std::int64_t vocabulary = 48);
  // The tensors as raw BF16 archive entries.
  std::vector<EncodedTensor> encoded() const;
  const std::vector<float>& at(const std::string& name) const { return tensors.at(name); }
};

// What the reference pass leaves: every layer's output (rows x hidden), the final-normalised rows
// and the logits of the last row.
struct TinyTextReference {
  std::vector<std::vector<float>> layerOutputs;
  std::vector<float> finalNormalized;
  std::vector<float> lastLogits;
};

// One pass over `tokens` at `positions` (keys with mask 0 ignored; a row with no key gets zeros)
// through the first `layersToRun` layers.
TinyTextReference tinyTextForward(const TinyTextModel& model, const std::vector<std::int64_t>& tokens,
                                  const std::vector<std::int64_t>& mask, const std::vector<std::int64_t>& positions,
                                  std::int64_t layersToRun);

}  // namespace TestFixtures
