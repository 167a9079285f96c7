#include "Support/ReferenceMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TestSupport {

double referenceActivation(double v, ReferenceActivation activation) {
  switch (activation) {
    case ReferenceActivation::none: return v;
    case ReferenceActivation::geluTanh:
      return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
    case ReferenceActivation::silu: return v / (1.0 + std::exp(-v));
  }
  return v;
}

std::vector<double> referenceMatmul(const MatmulReference& in) {
  const uint64_t M = in.rows, N = in.columns, K = in.interior;
  std::vector<double> out(in.batch * M * N);
  for (uint64_t b = 0; b < in.batch; ++b) {
    const float* a = in.left.data() + b * M * K;
    const float* w = in.right.data() + (in.sharedWeights ? 0 : b * N * K);
    for (uint64_t m = 0; m < M; ++m) {
      for (uint64_t n = 0; n < N; ++n) {
        double sum = 0;
        for (uint64_t k = 0; k < K; ++k) sum += static_cast<double>(a[m * K + k]) * w[n * K + k];
        if (!in.rowScales.empty()) sum *= in.rowScales[m];
        if (!in.columnScales.empty()) sum *= in.columnScales[n];
        if (!in.bias.empty()) sum += in.bias[n];
        sum = referenceActivation(sum, in.activation) * in.scale;
        uint64_t index = (b * M + m) * N + n;
        if (!in.residual.empty()) sum += in.residual[index];
        out[index] = sum;
      }
    }
  }
  return out;
}

std::vector<double> referenceAttention(const AttentionReference& in) {
  const uint64_t H = in.heads, D = in.headDimension;
  const double scale = in.scale != 0 ? in.scale : 1.0 / std::sqrt(static_cast<double>(D));
  std::vector<double> out(in.batch * in.queries * H * D, 0.0);
  std::vector<double> scores(in.keys);
  for (uint64_t b = 0; b < in.batch; ++b) {
    for (uint64_t i = 0; i < in.queries; ++i) {
      for (uint64_t h = 0; h < H; ++h) {
        const float* q = in.q.data() + ((b * in.queries + i) * H + h) * D;
        double best = -std::numeric_limits<double>::infinity();
        int64_t last = static_cast<int64_t>(in.keys) - 1;
        if (in.causalOffset) last = std::min(last, static_cast<int64_t>(i) + *in.causalOffset);
        for (int64_t j = 0; j <= last; ++j) {
          const float* k = in.k.data() + ((b * in.keys + static_cast<uint64_t>(j)) * H + h) * D;
          double dot = 0;
          for (uint64_t d = 0; d < D; ++d) dot += static_cast<double>(q[d]) * k[d];
          scores[static_cast<size_t>(j)] = dot * scale + (in.mask.empty() ? 0.0 : in.mask[b * in.keys + static_cast<uint64_t>(j)]);
          best = std::max(best, scores[static_cast<size_t>(j)]);
        }
        if (best == -std::numeric_limits<double>::infinity()) continue;
        double total = 0;
        double* o = out.data() + ((b * in.queries + i) * H + h) * D;
        for (int64_t j = 0; j <= last; ++j) {
          double p = std::exp(scores[static_cast<size_t>(j)] - best);
          total += p;
          const float* v = in.v.data() + ((b * in.keys + static_cast<uint64_t>(j)) * H + h) * D;
          for (uint64_t d = 0; d < D; ++d) o[d] += p * v[d];
        }
        for (uint64_t d = 0; d < D; ++d) o[d] /= total;
      }
    }
  }
  return out;
}

std::vector<double> referenceConvolution(const ConvolutionReference& in) {
  const uint64_t factor = in.upsample ? 2 : 1;
  const uint64_t H = in.height * factor, W = in.width * factor, C = in.inputChannels, O = in.outputChannels;
  const uint64_t k = in.kernelSize, s = in.stride;
  const int64_t pad = static_cast<int64_t>((k - 1) / 2);
  const uint64_t outH = (H + s - 1) / s, outW = (W + s - 1) / s;
  std::vector<double> out(in.batch * outH * outW * O);
  for (uint64_t n = 0; n < in.batch; ++n) {
    for (uint64_t y = 0; y < outH; ++y) {
      for (uint64_t x = 0; x < outW; ++x) {
        for (uint64_t o = 0; o < O; ++o) {
          double sum = in.bias.empty() ? 0.0 : in.bias[o];
          for (uint64_t dy = 0; dy < k; ++dy) {
            for (uint64_t dx = 0; dx < k; ++dx) {
              int64_t sy = static_cast<int64_t>(y * s + dy) - pad, sx = static_cast<int64_t>(x * s + dx) - pad;
              if (sy < 0 || sx < 0 || sy >= static_cast<int64_t>(H) || sx >= static_cast<int64_t>(W)) continue;
              uint64_t iy = static_cast<uint64_t>(sy) / factor, ix = static_cast<uint64_t>(sx) / factor;
              const float* pixel = in.input.data() + ((n * in.height + iy) * in.width + ix) * C;
              const float* weight = in.weights.data() + ((o * k + dy) * k + dx) * C;
              for (uint64_t c = 0; c < C; ++c) sum += static_cast<double>(pixel[c]) * weight[c];
            }
          }
          out[((n * outH + y) * outW + x) * O + o] = sum;
        }
      }
    }
  }
  return out;
}

std::vector<double> referenceNormalization(const NormalizationReference& in) {
  const uint64_t width = in.columns / in.groups;
  const bool whole = in.kind == 2;
  const uint64_t units = whole ? in.batch * in.groups : in.batch * in.rows * in.groups;
  const uint64_t rowsPerUnit = whole ? in.rows : 1;
  std::vector<double> out(in.batch * in.rows * in.columns);
  for (uint64_t unit = 0; unit < units; ++unit) {
    const uint64_t g = unit % in.groups, firstRow = whole ? unit / in.groups * in.rows : unit / in.groups;
    auto at = [&](uint64_t r, uint64_t c) { return static_cast<double>(in.input[(firstRow + r) * in.columns + g * width + c]); };
    const double count = static_cast<double>(rowsPerUnit * width);
    double mean = 0;
    if (in.kind != 0) {
      for (uint64_t r = 0; r < rowsPerUnit; ++r)
        for (uint64_t c = 0; c < width; ++c) mean += at(r, c);
      mean /= count;
    }
    double variance = 0;
    for (uint64_t r = 0; r < rowsPerUnit; ++r)
      for (uint64_t c = 0; c < width; ++c) variance += (at(r, c) - mean) * (at(r, c) - mean);
    const double inverse = 1.0 / std::sqrt(variance / count + in.epsilon);
    for (uint64_t r = 0; r < rowsPerUnit; ++r) {
      for (uint64_t c = 0; c < width; ++c) {
        const uint64_t parameter = whole ? g * width + c : c;
        double y = (at(r, c) - mean) * inverse;
        if (!in.weight.empty()) y *= in.weight[parameter];
        if (!in.bias.empty()) y += in.bias[parameter];
        out[(firstRow + r) * in.columns + g * width + c] = referenceActivation(y, in.activation);
      }
    }
  }
  return out;
}

}  // namespace TestSupport
