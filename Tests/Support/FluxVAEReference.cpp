// The references run whole networks on every test: optimise them even in the sanitizer build.
#pragma GCC optimize("O3")
#include "Support/FluxVAEReference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "Support/FluxVAESynthetic.h"

namespace TestSupport {

namespace {

std::vector<float> widen(std::span<const uint16_t> values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = floatFromBF16(values[i]);
  return out;
}

BF16 narrow(const std::vector<float>& values) {
  BF16 out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = bf16FromFloat(values[i]);
  return out;
}

// Rows [first, last) of the output, accumulating bias, then taps in row order, then inputs.
__attribute__((no_sanitize("address", "undefined"))) void convolutionRows(
    const float* input, const float* transposed, const float* bias, float* output, int64_t w, int64_t h,
    int64_t inputs, int64_t outputs, int64_t k, int64_t factor, int64_t first, int64_t last) {
  const int64_t iw = w / factor;
  const int64_t pad = k / 2;
  std::vector<float> acc(static_cast<size_t>(outputs));
  for (int64_t y = first; y < last; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      std::copy(bias, bias + outputs, acc.begin());
      for (int64_t ky = 0; ky < k; ++ky) {
        const int64_t uy = y + ky - pad;
        if (uy < 0 || uy >= h) continue;
        for (int64_t kx = 0; kx < k; ++kx) {
          const int64_t ux = x + kx - pad;
          if (ux < 0 || ux >= w) continue;
          const float* src = input + ((uy / factor) * iw + ux / factor) * inputs;
          const float* wtap = transposed + (ky * k + kx) * inputs * outputs;
          float* a = acc.data();
          for (int64_t i = 0; i < inputs; ++i) {
            const float v = src[i];
            const float* wr = wtap + i * outputs;
            for (int64_t o = 0; o < outputs; ++o) a[o] += v * wr[o];
          }
        }
      }
      std::copy(acc.begin(), acc.end(), output + (y * w + x) * outputs);
    }
  }
}

void parallelRows(int64_t rows, const std::function<void(int64_t, int64_t)>& body) {
  const int64_t threads = std::clamp<int64_t>(rows, 1, 4);
  std::vector<std::thread> workers;
  for (int64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { body(rows * t / threads, rows * (t + 1) / threads); });
  }
  for (auto& worker : workers) worker.join();
}

std::vector<float> convolutionFloat(const std::vector<float>& input, std::span<const uint16_t> weight,
                                    std::span<const uint16_t> bias, int64_t w, int64_t h, int64_t inputs,
                                    int64_t outputs, int64_t k, int64_t factor) {
  const int64_t taps = k * k;
  if (static_cast<int64_t>(weight.size()) != outputs * inputs * taps || static_cast<int64_t>(bias.size()) != outputs) {
    throw std::invalid_argument("reference convolution weights do not fit");
  }
  std::vector<float> transposed(weight.size());
  for (int64_t o = 0; o < outputs; ++o)
    for (int64_t i = 0; i < inputs; ++i)
      for (int64_t t = 0; t < taps; ++t)
        transposed[(t * inputs + i) * outputs + o] = floatFromBF16(weight[(o * inputs + i) * taps + t]);
  std::vector<float> biasFloat = widen(bias);
  std::vector<float> output(static_cast<size_t>(w * h * outputs));
  parallelRows(h, [&](int64_t first, int64_t last) {
    convolutionRows(input.data(), transposed.data(), biasFloat.data(), output.data(), w, h, inputs, outputs, k, factor,
                    first, last);
  });
  return output;
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }

}  // namespace

BF16 referenceConvolution(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                          std::span<const uint16_t> bias, int64_t w, int64_t h, int64_t inputs, int64_t outputs,
                          int64_t k, int64_t factor) {
  return narrow(convolutionFloat(widen(input), weight, bias, w, h, inputs, outputs, k, factor));
}

BF16 referenceStride2Convolution(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                                 std::span<const uint16_t> bias, int64_t w, int64_t h, int64_t inputs, int64_t outputs) {
  // Gather the columns (channel, kernel row, kernel column) and run them as a 1 x 1 product.
  std::vector<float> columns(static_cast<size_t>(w * h * inputs * 9), 0.0f);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int64_t c = 0; c < inputs; ++c)
        for (int64_t r = 0; r < 3; ++r)
          for (int64_t q = 0; q < 3; ++q) {
            const int64_t sx = 2 * x + q, sy = 2 * y + r;
            if (sx < 2 * w && sy < 2 * h) {
              columns[((y * w + x) * inputs + c) * 9 + r * 3 + q] = floatFromBF16(input[(sy * 2 * w + sx) * inputs + c]);
            }
          }
  std::vector<float> rounded(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) rounded[i] = columns[i];
  return narrow(convolutionFloat(rounded, weight, bias, w, h, inputs * 9, outputs, 1, 1));
}

BF16 referenceGroupNorm(std::span<const uint16_t> input, std::span<const uint16_t> weight,
                        std::span<const uint16_t> bias, int64_t pixels, int64_t channels, bool applySiLU) {
  const int64_t per = channels / 32;
  std::vector<float> out(input.size());
  for (int64_t g = 0; g < 32; ++g) {
    double sum = 0;
    for (int64_t p = 0; p < pixels; ++p)
      for (int64_t c = g * per; c < (g + 1) * per; ++c) sum += floatFromBF16(input[p * channels + c]);
    const double n = static_cast<double>(pixels * per);
    const double mean = sum / n;
    double squares = 0;
    for (int64_t p = 0; p < pixels; ++p)
      for (int64_t c = g * per; c < (g + 1) * per; ++c) {
        const double d = floatFromBF16(input[p * channels + c]) - mean;
        squares += d * d;
      }
    const float scale = static_cast<float>(1.0 / std::sqrt(squares / n + 1e-6));
    for (int64_t p = 0; p < pixels; ++p)
      for (int64_t c = g * per; c < (g + 1) * per; ++c) {
        const size_t i = static_cast<size_t>(p * channels + c);
        float v = (floatFromBF16(input[i]) - static_cast<float>(mean)) * scale * floatFromBF16(weight[c]) +
                  floatFromBF16(bias[c]);
        out[i] = applySiLU ? silu(v) : v;
      }
  }
  return narrow(out);
}

BF16 referenceSiLU(std::span<const uint16_t> input) {
  BF16 out(input.size());
  for (size_t i = 0; i < input.size(); ++i) out[i] = bf16FromFloat(silu(floatFromBF16(input[i])));
  return out;
}

BF16 referenceAdd(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  BF16 out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = bf16FromFloat(floatFromBF16(a[i]) + floatFromBF16(b[i]));
  return out;
}

BF16 referenceAttention512(std::span<const uint16_t> query, std::span<const uint16_t> keys,
                           std::span<const uint16_t> values, int64_t tokens) {
  const std::vector<float> q = widen(query), k = widen(keys), v = widen(values);
  const float scale = 1.0f / std::sqrt(512.0f);
  std::vector<float> out(static_cast<size_t>(tokens * 512));
  parallelRows(tokens, [&](int64_t first, int64_t last) {
    std::vector<float> scores(static_cast<size_t>(tokens));
    for (int64_t i = first; i < last; ++i) {
      float best = -INFINITY;
      for (int64_t t = 0; t < tokens; ++t) {
        float dot = 0;
        for (int64_t c = 0; c < 512; ++c) dot += q[i * 512 + c] * k[t * 512 + c];
        scores[t] = dot * scale;
        best = std::max(best, scores[t]);
      }
      float total = 0;
      for (auto& s : scores) total += (s = std::exp(s - best));
      for (int64_t t = 0; t < tokens; ++t)
        for (int64_t c = 0; c < 512; ++c) out[i * 512 + c] += scores[t] * v[t * 512 + c];
      for (int64_t c = 0; c < 512; ++c) out[i * 512 + c] /= total;
    }
  });
  return narrow(out);
}

std::vector<uint8_t> referenceRGBA(std::span<const uint16_t> picture, int64_t pixels) {
  std::vector<uint8_t> out(static_cast<size_t>(pixels * 4));
  for (int64_t p = 0; p < pixels; ++p) {
    for (int64_t c = 0; c < 3; ++c) {
      const float v = (floatFromBF16(picture[p * 3 + c]) + 1.0f) * 127.5f;
      out[p * 4 + c] = static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
    }
    out[p * 4 + 3] = 255;
  }
  return out;
}

BF16 referenceFluxVAE(const FluxVAEPlan& graph, std::span<const uint16_t> input, const WeightLookup& weights) {
  std::vector<BF16> tensors(graph.tensorCount);
  tensors[graph.inputTensor].assign(input.begin(), input.end());
  for (uint32_t i = 0; i < graph.operationCount; ++i) {
    const FluxVAEOperation& op = graph.operations[i];
    const std::string prefix = op.name;
    const int64_t w = op.outputWidth, h = op.outputHeight;
    const BF16& in = tensors[op.input];
    BF16& out = tensors[op.output];
    switch (op.kind) {
      case 1:
        out = referenceConvolution(in, weights(prefix + ".weight"), weights(prefix + ".bias"), w, h, op.inputChannels,
                                   op.outputChannels, op.kernel, op.scale);
        break;
      case 2: {
        // Fused with a SiLU that reads it next, as the device runs it.
        const bool fused = i + 1 < graph.operationCount && graph.operations[i + 1].kind == 3 &&
                           graph.operations[i + 1].input == op.output;
        BF16 normed = referenceGroupNorm(in, weights(prefix + ".weight"), weights(prefix + ".bias"), w * h,
                                         op.outputChannels, fused);
        if (fused) {
          tensors[graph.operations[i + 1].output] = normed;
          ++i;
        } else {
          out = std::move(normed);
        }
        break;
      }
      case 3: out = referenceSiLU(in); break;
      case 4: out = referenceAdd(in, tensors[op.auxiliary]); break;
      case 5: out = referenceAttention512(in, tensors[op.auxiliary], tensors[op.scale], w * h); break;
      case 6:
        out = referenceStride2Convolution(in, weights(prefix + ".weight"), weights(prefix + ".bias"), w, h,
                                          op.inputChannels, op.outputChannels);
        break;
      default: throw std::invalid_argument("unknown operation kind");
    }
  }
  return tensors[graph.outputTensor];
}

double normalisedMeanSquaredError(std::span<const uint16_t> actual, std::span<const uint16_t> expected) {
  double error = 0, energy = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double e = floatFromBF16(expected[i]);
    const double d = floatFromBF16(actual[i]) - e;
    error += d * d;
    energy += e * e;
  }
  return energy == 0 ? error : error / energy;
}

}  // namespace TestSupport
