#pragma once
// Plain C++ references of the GPU layer's primitives, in double, over values already widened to
// float (round bf16 inputs with roundedThroughBF16 first, so the reference sees what the device
// reads). Layouts are logical and packed; the caller gathers strided device layouts into them.
#include <cstdint>
#include <optional>
#include <vector>

namespace TestSupport {

enum class ReferenceActivation { none, geluTanh, silu };

double referenceActivation(double value, ReferenceActivation activation);

// C[b][m][n] = ((sum_k A[b][m][k] B[b][n][k]) x rowScales[m] x columnScales[n] + bias[n]),
// then the activation, x scale, + residual[b][m][n]. A is batch x M x K, B batch x N x K (or
// N x K shared by every batch when `sharedWeights`). Empty scales, bias or residual: none.
struct MatmulReference {
  uint64_t batch = 1, rows = 0, columns = 0, interior = 0;
  std::vector<float> left, right;
  bool sharedWeights = false;
  std::vector<float> rowScales, columnScales, bias, residual;
  ReferenceActivation activation = ReferenceActivation::none;
  double scale = 1.0;
};
std::vector<double> referenceMatmul(const MatmulReference& input);

// O[b][i][h][:] = sum_j softmax_j(scale Q[b][i][h] . K[b][j][h] + mask[b][j]) V[b][j][h][:]
// over keys j <= i + causalOffset (all keys without one); a query seeing no key gets zeros.
// Q and O are batch x queries x heads x D, K and V batch x keys x heads x D, mask batch x keys.
struct AttentionReference {
  uint64_t batch = 1, queries = 0, keys = 0, heads = 0, headDimension = 0;
  std::vector<float> q, k, v, mask;
  std::optional<int64_t> causalOffset = std::nullopt;
  double scale = 0;  // 0: 1 / sqrt(D)
};
std::vector<double> referenceAttention(const AttentionReference& input);

// NHWC convolution with zero padding (size - 1) / 2, weights O x size x size x I, bias O, of
// the input or (upsample) its nearest x2 enlargement. Output NHWC.
struct ConvolutionReference {
  uint64_t batch = 1, height = 0, width = 0, inputChannels = 0, outputChannels = 0;
  uint64_t kernelSize = 3, stride = 1;
  bool upsample = false;
  std::vector<float> input, weights, bias;
};
std::vector<double> referenceConvolution(const ConvolutionReference& input);

// Normalisation of batch x rows x columns values whose columns split into `groups`: kind 0 rms
// (x / sqrt(mean x^2 + eps)), 1 layer ((x - mean) / sqrt(variance + eps)), 2 group (as layer,
// statistics over all rows of a batch entry). Then x weight, + bias, the activation. rms and
// layer take columns / groups weights (shared by the groups), group one per column; empty: none.
struct NormalizationReference {
  int kind = 0;
  uint64_t batch = 1, rows = 0, columns = 0, groups = 1;
  double epsilon = 1e-6;
  std::vector<float> input, weight, bias;
  ReferenceActivation activation = ReferenceActivation::none;
};
std::vector<double> referenceNormalization(const NormalizationReference& input);

}  // namespace TestSupport
