#pragma once
// Plain C++ references of the picture VAE's kernels and of its whole network, over BF16 words
// (row-major HWC tensors). Each operation computes in single precision and rounds its output to
// BF16, as the device kernels do; a group normalisation directly followed by a SiLU on its
// result rounds once, after the SiLU, as the fused device kernel does.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "FluxNativeNumerics/FluxNativeNumerics.h"

namespace TestSupport {

using BF16 = std::vector<uint16_t>;

// Output w x h x outputs; the input is (w/factor) x (h/factor) x inputs, enlarged by nearest
// repetition when factor is 2, zero padded by k/2.
BF16 referenceConvolution(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                          std::span<const uint16_t> bias, int64_t w, int64_t h, int64_t inputs, int64_t outputs,
                          int64_t k, int64_t factor);
// 3 x 3, stride 2, zero padding on the right and bottom only: output w x h from input 2w x 2h.
BF16 referenceStride2Convolution(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                                 std::span<const uint16_t> bias, int64_t w, int64_t h, int64_t inputs, int64_t outputs);
// 32 groups, epsilon 1e-6; SiLU applied before the one rounding when `silu`.
BF16 referenceGroupNorm(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                        std::span<const uint16_t> bias, int64_t pixels, int64_t channels, bool silu);
BF16 referenceSiLU(std::span<const uint16_t> input);
BF16 referenceAdd(std::span<const uint16_t> a, std::span<const uint16_t> b);
// Single-head softmax attention over 512 channels, scale 1/sqrt(512).
BF16 referenceAttention512(std::span<const uint16_t> query, std::span<const uint16_t> keys,
                           std::span<const uint16_t> values, int64_t tokens);
// (v + 1) * 127.5 rounded to nearest and clamped; alpha 255.
std::vector<uint8_t> referenceRGBA(std::span<const uint16_t> picture, int64_t pixels);

// The whole network of `graph` over `input`, weights by name ("<prefix>.weight", "<prefix>.bias").
using WeightLookup = std::function<std::span<const uint16_t>(const std::string&)>;
BF16 referenceFluxVAE(const FluxVAEPlan& graph, std::span<const uint16_t> input, const WeightLookup& weights);

// Normalised mean squared error of `actual` against `expected`: sum (a - e)^2 / sum e^2.
double normalisedMeanSquaredError(std::span<const uint16_t> actual, std::span<const uint16_t> expected);

}  // namespace TestSupport
