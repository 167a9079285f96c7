#include "LumoraInference/FluxVAEPrimitives.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Metal/Attention.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Convolution.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/Primitive.h"

namespace LumoraInference {

namespace {

constexpr int64_t kGroups = 32;
constexpr float kEpsilon = 0.000001f;

// Bit casts through memcpy: GCC 12 vectorises these where it refuses __builtin_bit_cast.
inline float floatOfBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

inline uint32_t bitsOfFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

inline float widen(uint16_t value) { return floatOfBits(static_cast<uint32_t>(value) << 16); }

// Round to nearest, ties to even, NaN kept quiet: what the kernels' store does. Written without
// branches so that the loops around it vectorise.
inline uint16_t narrow(float value) {
  const uint32_t bits = bitsOfFloat(value);
  const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
  const uint32_t quiet = (bits >> 16) | 0x40u;
  return static_cast<uint16_t>((bits & 0x7FFFFFFFu) > 0x7F800000u ? quiet : rounded);
}

// e^x to about 2 ulp over the range where x sigmoid(x) needs it; arguments are clamped to
// [-87, 88], where the result is still a normal f32 (for SiLU, e^-x beyond it changes nothing
// a BF16 result can show). Branch-free, so it vectorises where the library's expf does not.
inline float exponential(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float n = std::floor(x * 1.44269504088896341f + 0.5f);
  const float r = x - n * 0.693145751953125f - n * 1.42860682030941723e-6f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const float scale = floatOfBits(static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23);
  return p * scale;
}

inline float silu(float v) { return v / (1.0f + exponential(-v)); }

// The row loops, built for AVX-512 where the processor has it (rounding, conversions and the
// exponential vectorise there; the baseline build has no vector floor). The file is compiled
// without floating-point trap semantics, so that the clamps and selects become vector blends.
#define FLUX_VAE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "default")))

FLUX_VAE_VECTOR_CLONES void accumulateRows(const uint16_t* input, int64_t rows, int64_t channels, float* sum,
                                           float* squares) {
  for (int64_t p = 0; p < rows; ++p) {
    const uint16_t* row = input + p * channels;
#pragma omp simd
    for (int64_t c = 0; c < channels; ++c) {
      const float v = widen(row[c]);
      sum[c] += v;
      squares[c] += v * v;
    }
  }
}

FLUX_VAE_VECTOR_CLONES void normalizeRows(const uint16_t* input, uint16_t* output, int64_t rows, int64_t channels,
                                          const float* mean, const float* scale, const float* gamma, const float* beta,
                                          bool fuse) {
  for (int64_t p = 0; p < rows; ++p) {
    const uint16_t* row = input + p * channels;
    uint16_t* target = output + p * channels;
    if (fuse) {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) {
        target[c] = narrow(silu((widen(row[c]) - mean[c]) * scale[c] * gamma[c] + beta[c]));
      }
    } else {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) {
        target[c] = narrow((widen(row[c]) - mean[c]) * scale[c] * gamma[c] + beta[c]);
      }
    }
  }
}

FLUX_VAE_VECTOR_CLONES void siluRange(const uint16_t* input, uint16_t* output, int64_t count) {
#pragma omp simd
  for (int64_t i = 0; i < count; ++i) output[i] = narrow(silu(widen(input[i])));
}

FLUX_VAE_VECTOR_CLONES void addRange(const uint16_t* input, const uint16_t* extra, uint16_t* output, int64_t count) {
#pragma omp simd
  for (int64_t i = 0; i < count; ++i) output[i] = narrow(widen(input[i]) + widen(extra[i]));
}

// Splits [0, count) into one contiguous range per OpenMP thread.
template <class Body>
void parallelRanges(int64_t count, Body body) {
#pragma omp parallel
  {
    const int64_t t = omp_get_thread_num(), T = omp_get_num_threads();
    const int64_t first = count * t / T, last = count * (t + 1) / T;
    if (last > first) body(first, last, t);
  }
}

void requireBytes(const std::shared_ptr<mtl::Buffer>& buffer, int64_t bytes, const char* role) {
  if (!buffer || bytes < 0 || buffer->length() < static_cast<uint64_t>(bytes)) {
    throw FluxKlein4BWeightError(std::string("FLUX VAE native step buffer is too small: ") + role);
  }
}

// Group normalisation, SiLU and addition over host memory, in queue order on the layer's
// primitive thread (whose OpenMP pool oneDNN shares). Bindings: group normalisation input,
// weight, bias, output; SiLU input, output; addition input, extra, output.
class ElementwiseStep final : public mtl::Primitive, public mtl::NativeRunner {
 public:
  enum class Kind { groupNorm, groupNormSiLU, silu, add };

  ElementwiseStep(Kind kind, int64_t pixels, int64_t channels) : kind_(kind), pixels_(pixels), channels_(channels) {}

  std::string name() const override {
    switch (kind_) {
      case Kind::groupNorm: return "flux_vae_group_norm_native";
      case Kind::groupNormSiLU: return "flux_vae_group_norm_silu_native";
      case Kind::silu: return "flux_vae_silu_native";
      case Kind::add: return "flux_vae_add_native";
    }
    return "flux_vae_native";
  }
  std::string runnerName() const override { return name(); }
  std::string detail() const override { return std::to_string(pixels_) + "x" + std::to_string(channels_); }

  void enqueue(cl_command_queue queue, std::span<const mtl::BufferBinding> bindings, mtl::ExecutionStatus& status,
               cl_event* event) const override {
    mtl::enqueueNative(queue, *this, bindings, status, nullptr, event);
  }

  void runNative(std::span<char* const> pointers, const void*) const override {
    switch (kind_) {
      case Kind::groupNorm:
      case Kind::groupNormSiLU: runGroupNorm(pointers); break;
      case Kind::silu: runSiLU(pointers); break;
      case Kind::add: runAdd(pointers); break;
    }
  }

 private:
  void runGroupNorm(std::span<char* const> pointers) const {
    const auto* input = reinterpret_cast<const uint16_t*>(pointers[0]);
    const auto* weight = reinterpret_cast<const uint16_t*>(pointers[1]);
    const auto* bias = reinterpret_cast<const uint16_t*>(pointers[2]);
    auto* output = reinterpret_cast<uint16_t*>(pointers[3]);
    const int64_t P = pixels_, C = channels_, per = C / kGroups;
    // Per-channel sums and sums of squares: f32 over short runs of pixels, f64 across them, so
    // that neither the count nor a large mean costs precision.
    const int threads = omp_get_max_threads();
    std::vector<double> partial(static_cast<size_t>(threads) * 2 * C, 0.0);
    double* const partialData = partial.data();
    parallelRanges(P, [&](int64_t first, int64_t last, int64_t t) {
      std::vector<float> run(static_cast<size_t>(2 * C));
      double* mine = partialData + t * 2 * C;
      for (int64_t p0 = first; p0 < last; p0 += 64) {
        std::fill(run.begin(), run.end(), 0.0f);
        accumulateRows(input + p0 * C, std::min<int64_t>(64, last - p0), C, run.data(), run.data() + C);
        for (int64_t c = 0; c < 2 * C; ++c) mine[c] += run[static_cast<size_t>(c)];
      }
    });
    std::vector<float> mean(static_cast<size_t>(C)), scale(static_cast<size_t>(C));
    const double count = double(P) * double(per);
    for (int64_t g = 0; g < kGroups; ++g) {
      double sum = 0, squares = 0;
      for (int t = 0; t < threads; ++t) {
        for (int64_t c = g * per; c < (g + 1) * per; ++c) {
          sum += partial[static_cast<size_t>(t * 2 * C + c)];
          squares += partial[static_cast<size_t>(t * 2 * C + C + c)];
        }
      }
      const double m = sum / count;
      const float variance = static_cast<float>(std::max(0.0, squares / count - m * m));
      const float inverse = 1.0f / std::sqrt(variance + kEpsilon);
      for (int64_t c = g * per; c < (g + 1) * per; ++c) {
        mean[static_cast<size_t>(c)] = static_cast<float>(m);
        scale[static_cast<size_t>(c)] = inverse;
      }
    }
    const float* meanData = mean.data();
    const float* scaleData = scale.data();
    std::vector<float> gamma(static_cast<size_t>(C)), beta(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c) {
      gamma[static_cast<size_t>(c)] = widen(weight[c]);
      beta[static_cast<size_t>(c)] = widen(bias[c]);
    }
    const float* gammaData = gamma.data();
    const float* betaData = beta.data();
    const bool fuse = kind_ == Kind::groupNormSiLU;
    parallelRanges(P, [&](int64_t first, int64_t last, int64_t) {
      normalizeRows(input + first * C, output + first * C, last - first, C, meanData, scaleData, gammaData, betaData,
                    fuse);
    });
  }

  void runSiLU(std::span<char* const> pointers) const {
    const auto* input = reinterpret_cast<const uint16_t*>(pointers[0]);
    auto* output = reinterpret_cast<uint16_t*>(pointers[1]);
    parallelRanges(pixels_ * channels_,
                   [&](int64_t first, int64_t last, int64_t) { siluRange(input + first, output + first, last - first); });
  }

  void runAdd(std::span<char* const> pointers) const {
    const auto* input = reinterpret_cast<const uint16_t*>(pointers[0]);
    const auto* extra = reinterpret_cast<const uint16_t*>(pointers[1]);
    auto* output = reinterpret_cast<uint16_t*>(pointers[2]);
    parallelRanges(pixels_ * channels_, [&](int64_t first, int64_t last, int64_t) {
      addRange(input + first, extra + first, output + first, last - first);
    });
  }

  Kind kind_;
  int64_t pixels_;
  int64_t channels_;
};

LumoraMetal::Metal4DispatchOperation operationOf(std::shared_ptr<const mtl::Primitive> primitive,
                                                 std::vector<std::shared_ptr<mtl::Buffer>> buffers) {
  mtl::PrimitiveInvocation invocation{std::move(primitive), {}};
  for (auto& buffer : buffers) invocation.bindings.push_back(mtl::BufferBinding{std::move(buffer), 0});
  return LumoraMetal::Metal4DispatchOperation::primitive(invocation, true);
}

uint64_t u64(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace

FluxVAEPrimitives::FluxVAEPrimitives(std::shared_ptr<mtl::Device> device) : device_(std::move(device)) {
  const auto native = mtl::PrimitiveImplementation::native;
  mtl::ConvolutionDescriptor convolution;
  convolution.kernelSize = 3;
  convolution.hasBias = true;
  convolution.implementation = native;
  convolution.weightsOIHW = true;
  convolution3_ = mtl::Convolution::make(device_, convolution);
  convolution.upsampleInput = true;
  convolution3Up_ = mtl::Convolution::make(device_, convolution);
  convolution.kernelSize = 1;
  convolution1Up_ = mtl::Convolution::make(device_, convolution);

  mtl::MatrixMultiplicationDescriptor product;
  product.leftType = mtl::MatrixElementType::bfloat16;
  product.weightType = mtl::MatrixElementType::bfloat16;
  product.resultType = mtl::MatrixElementType::bfloat16;
  product.hasBias = true;
  product.constantWeights = true;
  product.implementation = native;
  product_ = mtl::MatrixMultiplication::make(device_, product);

  mtl::AttentionDescriptor attention;
  attention.implementation = native;
  attention_ = mtl::Attention::make(device_, attention);
}

FluxVAEPrimitives::~FluxVAEPrimitives() = default;

bool FluxVAEPrimitives::convolves(int64_t kernel, int64_t factor) {
  return (kernel == 1 || kernel == 3) && (factor == 1 || factor == 2);
}

FluxVAEPrimitives::Buffer FluxVAEPrimitives::floatBias(const Buffer& bias, int64_t count) {
  requireBytes(bias, count * 2, "bias");
  std::lock_guard guard(lock_);
  auto& entry = biases_[bias.get()];
  if (!entry.second || static_cast<int64_t>(entry.second->length()) < count * 4) {
    auto widened = device_->makeBuffer(static_cast<uint64_t>(count) * 4);
    widened->setLabel("flux.vae.bias-f32");
    const auto* words = static_cast<const uint16_t*>(bias->contents());
    auto* values = static_cast<float*>(widened->contents());
    for (int64_t i = 0; i < count; ++i) values[i] = widen(words[i]);
    entry = {bias, std::move(widened)};
  }
  return entry.second;
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::convolution(const Buffer& input, const Buffer& weight,
                                                            const Buffer& bias, const Buffer& output, int64_t w,
                                                            int64_t h, int64_t inputs, int64_t outputs, int64_t kernel,
                                                            int64_t factor) {
  if (!convolves(kernel, factor)) {
    throw FluxKlein4BWeightError("FLUX VAE native convolution takes k 1 or 3 and factor 1 or 2");
  }
  // A 1 x 1 convolution is a product of the pixels' channel rows with the weight rows.
  if (kernel == 1 && factor == 1) return columnsProduct(input, weight, bias, output, w * h, inputs, outputs);
  const auto& primitive = kernel == 1 ? convolution1Up_ : factor == 2 ? convolution3Up_ : convolution3_;
  mtl::ConvolutionShape shape{1, u64(h / factor), u64(w / factor), u64(inputs), u64(outputs)};
  // Built field by field: GCC 12 warns falsely about a braced one whose bias call may throw.
  auto widened = floatBias(bias, outputs);
  mtl::ConvolutionOperands operands;
  operands.input = {input, 0};
  operands.weights = {weight, 0};
  operands.output = {output, 0};
  operands.bias = mtl::BufferBinding{std::move(widened), 0};
  return Operation::primitive(primitive->invocation(shape, operands), true);
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::columnsProduct(const Buffer& columns, const Buffer& weight,
                                                               const Buffer& bias, const Buffer& output, int64_t pixels,
                                                               int64_t inner, int64_t outputs) {
  mtl::MatrixShape shape{u64(pixels), u64(outputs), u64(inner)};
  mtl::MatrixOperands operands;
  operands.left = {columns, 0};
  operands.right = {weight, 0};
  operands.result = {output, 0};
  operands.bias = mtl::BufferBinding{floatBias(bias, outputs), 0};
  return Operation::primitive(product_->invocation(shape, operands), true);
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::attention(const Buffer& query, const Buffer& keys,
                                                          const Buffer& values, const Buffer& output, int64_t tokens) {
  mtl::AttentionShape shape;
  shape.queries = u64(tokens);
  shape.keys = u64(tokens);
  shape.heads = 1;
  shape.headDimension = 512;
  shape.scale = 1.0f / std::sqrt(512.0f);
  mtl::AttentionOperands operands{{query, 0}, {keys, 0}, {values, 0}, {output, 0}};
  return Operation::primitive(attention_->invocation(shape, operands), true);
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::groupNorm(const Buffer& input, const Buffer& weight,
                                                          const Buffer& bias, const Buffer& output, int64_t pixels,
                                                          int64_t channels, bool silu) {
  if (channels < kGroups || channels % kGroups != 0) {
    throw FluxKlein4BWeightError("FLUX VAE native group normalisation needs a multiple of 32 channels");
  }
  requireBytes(input, pixels * channels * 2, "input");
  requireBytes(weight, channels * 2, "weight");
  requireBytes(bias, channels * 2, "bias");
  requireBytes(output, pixels * channels * 2, "output");
  auto step = std::make_shared<ElementwiseStep>(
      silu ? ElementwiseStep::Kind::groupNormSiLU : ElementwiseStep::Kind::groupNorm, pixels, channels);
  return operationOf(std::move(step), {input, weight, bias, output});
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::silu(const Buffer& input, const Buffer& output, int64_t count) {
  requireBytes(input, count * 2, "input");
  requireBytes(output, count * 2, "output");
  return operationOf(std::make_shared<ElementwiseStep>(ElementwiseStep::Kind::silu, count, 1), {input, output});
}

FluxVAEPrimitives::Operation FluxVAEPrimitives::add(const Buffer& input, const Buffer& extra, const Buffer& output,
                                                    int64_t count) {
  requireBytes(input, count * 2, "input");
  requireBytes(extra, count * 2, "extra");
  requireBytes(output, count * 2, "output");
  return operationOf(std::make_shared<ElementwiseStep>(ElementwiseStep::Kind::add, count, 1), {input, extra, output});
}

}  // namespace LumoraInference
