#pragma once
// Synthetic weight files of the FLUX.2 VAE's real architecture, written in safetensors form at
// the real file's exact byte size (the header is padded with spaces to reach it).
//
// Values are seeded per tensor name: convolution and projection weights uniform with unit-gain
// fan-in scaling (the picture output layer smaller, so decoded values stay inside [-1, 1]),
// normalisation scales near 1, small biases, and positive batch-norm variances, so activations
// stay bounded through the whole network.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

struct SyntheticTensor {
  std::string name;
  std::string dtype;  // "BF16", "F32", "I64", ...
  std::vector<int64_t> shape;
  // Fills exactly the tensor's byte count; none leaves the tensor zero.
  std::function<void(uint8_t* bytes, size_t count)> fill;
};

// Writes `tensors` in order; with `fileBytes` above 0 the header is padded so the file has
// exactly that size (throws std::runtime_error when the header cannot fit). Written to a
// temporary name first, then renamed.
void writeSyntheticSafeTensors(const std::filesystem::path& path, const std::vector<SyntheticTensor>& tensors,
                               int64_t fileBytes);

// The seeded value of the synthetic VAE for a tensor name and shape, filled as BF16 words.
void fillSyntheticVAETensor(const std::string& name, const std::vector<int64_t>& shape, uint16_t* values, size_t count);

// Round to nearest even; NaN stays NaN.
uint16_t bf16FromFloat(float value);
float floatFromBF16(uint16_t value);

}  // namespace TestSupport
