#include "Platform/Metal/Attention.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/PackedWeights.h"
#include "Platform/Metal/PrimitiveSupport.h"

namespace mtl {

namespace {

constexpr const char* kName = "Attention";
constexpr uint64_t kDefaultKeyBlock = 512;
constexpr uint64_t kQueryChunk = 2048;
constexpr size_t kKernelGroup = 8;
constexpr uint64_t kKernelMaxHeadDimension = 256;

using dt = dnnl::memory::data_type;
using Dim = dnnl::memory::dim;

AttentionShape filled(AttentionShape s) {
  uint64_t row = s.heads * s.headDimension;
  if (s.keyValueHeads == 0) s.keyValueHeads = s.heads;
  const uint64_t keyValueRow = s.keyValueHeads * s.headDimension;
  if (s.queryRowStride == 0) s.queryRowStride = row;
  if (s.keyRowStride == 0) s.keyRowStride = keyValueRow;
  if (s.valueRowStride == 0) s.valueRowStride = keyValueRow;
  if (s.outputRowStride == 0) s.outputRowStride = row;
  if (s.scale == 0) s.scale = 1.0f / std::sqrt(static_cast<float>(s.headDimension));
  return s;
}

// e^x for x <= 0 to about 2 ulp, branch-free so the compiler vectorises it; below -87 (and
// for -infinity) it gives 0. Rounding to the nearest integer adds and subtracts 1.5 x 2^23.
inline float negativeExp(float x) {
  const float clamped = x > -87.0f ? x : -87.0f;
  const float shifted = clamped * 1.44269504088896341f + 12582912.0f;
  const float n = shifted - 12582912.0f;
  const float r = clamped - n * 0.693145751953125f - n * 1.428606765330187045e-06f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  int32_t bits;
  std::memcpy(&bits, &p, 4);
  bits += static_cast<int32_t>(n) * (1 << 23);
  std::memcpy(&p, &bits, 4);
  return x > -87.0f ? p : 0.0f;
}

// One row of a key block: scales the scores and adds the mask in place, and returns their
// maximum (from `best`). Built for AVX-512 too, chosen when the processor has it.
__attribute__((target_clones("arch=x86-64-v4", "default"))) float scaleRow(float* row, int64_t count, float scale,
                                                                           const float* mask, float best) {
  if (mask) {
#pragma omp simd reduction(max : best)
    for (int64_t j = 0; j < count; ++j) {
      row[j] = row[j] * scale + mask[j];
      best = std::max(best, row[j]);
    }
  } else {
#pragma omp simd reduction(max : best)
    for (int64_t j = 0; j < count; ++j) {
      row[j] = row[j] * scale;
      best = std::max(best, row[j]);
    }
  }
  return best;
}

// The row's probabilities e^(score - best), rounded to bf16 into `out`; returns their sum.
__attribute__((target_clones("arch=x86-64-v4", "default"))) float exponentiateRow(const float* row, int64_t count,
                                                                                 float best, uint16_t* out) {
  float total = 0;
#pragma omp simd reduction(+ : total)
  for (int64_t j = 0; j < count; ++j) {
    uint32_t bits;
    float value = negativeExp(row[j] - best);
    std::memcpy(&bits, &value, 4);
    // Round to nearest even; the values are finite and not negative.
    uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    out[j] = static_cast<uint16_t>(rounded >> 16);
    float widened;
    std::memcpy(&widened, &rounded, 4);
    total += widened;
  }
  return total;
}

}  // namespace

bool AttentionShape::operator<(const AttentionShape& o) const {
  auto key = [](const AttentionShape& s) {
    return std::tuple(s.batch, s.queries, s.keys, s.heads, s.headDimension, s.keyValueHeads, s.queryRowStride,
                      s.keyRowStride, s.valueRowStride, s.outputRowStride, s.scale, s.causalOffset);
  };
  return key(*this) < key(o);
}

// One attention shape. Bindings: Q, K, V, O, then the key mask when the descriptor has one.
class Attention::Plan final : public Primitive, public NativeRunner {
 public:
  Plan(const AttentionDescriptor& d, const AttentionShape& shape, std::shared_ptr<ComputePipelineState> pipeline)
      : d_(d), shape_(shape), pipeline_(std::move(pipeline)) {
    keyBlock_ = d.keyBlock == 0 ? kDefaultKeyBlock : d.keyBlock;
  }

  std::string name() const override { return "attention_bf16"; }
  std::string runnerName() const override { return kName; }
  std::string detail() const override {
    return std::to_string(shape_.queries) + "x" + std::to_string(shape_.keys) + "x" + std::to_string(shape_.heads) +
           "x" + std::to_string(shape_.headDimension);
  }

  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override {
    if (!pipeline_) {
      enqueueNative(queue, *this, bindings, status, nullptr, event);
      return;
    }
    const AttentionShape& s = shape_;
    cl_kernel kernel = pipeline_->kernel();
    std::lock_guard lock(pipeline_->enqueueLock());
    cl_uint argument = 0;
    for (int i = 0; i < 3; ++i) argument = setBindingArguments(kernel, argument, bindings[i]);
    argument = setBindingArguments(kernel, argument, bindings.size() > 4 ? bindings[4] : bindings[0]);
    argument = setBindingArguments(kernel, argument, bindings[3]);
    cl_uint sizes[8] = {static_cast<cl_uint>(s.queries),        static_cast<cl_uint>(s.keys),
                        static_cast<cl_uint>(s.heads),          static_cast<cl_uint>(s.headDimension),
                        static_cast<cl_uint>(s.queryRowStride), static_cast<cl_uint>(s.keyRowStride),
                        static_cast<cl_uint>(s.valueRowStride), static_cast<cl_uint>(s.outputRowStride)};
    for (cl_uint value : sizes) opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
    cl_float scale = s.scale;
    opencl::check(clSetKernelArg(kernel, argument++, sizeof scale, &scale), "clSetKernelArg");
    cl_uint flags = (bindings.size() > 4 ? 1u : 0u) | (s.causalOffset ? 2u : 0u);
    opencl::check(clSetKernelArg(kernel, argument++, sizeof flags, &flags), "clSetKernelArg");
    cl_long offset = s.causalOffset.value_or(0);
    opencl::check(clSetKernelArg(kernel, argument++, sizeof offset, &offset), "clSetKernelArg");
    size_t global[3] = {(s.queries + kKernelGroup - 1) / kKernelGroup * kKernelGroup, s.heads, s.batch};
    size_t local[3] = {kKernelGroup, 1, 1};
    opencl::check(clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, event),
                  "clEnqueueNDRangeKernel");
  }

  void runNative(std::span<char* const> pointers, const void* context) const override;

 private:
  struct Products {
    dnnl::matmul scores;  // S = Q K^T, all heads
    dnnl::memory::desc query, key, score;
    dnnl::matmul weighted;  // O += P V, all heads
    dnnl::memory::desc probability, value, accumulator;
  };
  const Products& products(uint64_t queries, uint64_t keys) const;

  AttentionDescriptor d_;
  AttentionShape shape_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  uint64_t keyBlock_ = kDefaultKeyBlock;
  // Filled on the primitive thread only (the one thread that runs native functions).
  mutable std::map<std::pair<uint64_t, uint64_t>, Products> products_;
};

// The products read head-major copies (oneDNN's fast bf16 kernels want each head's matrix
// contiguous; on interleaved heads it falls back to a much slower path): Q chunk as
// heads x queries x D, K and V as key-value heads x keys x D for the whole key list. The query
// heads of one key-value head follow one another, so each group is one product of
// (group x queries) rows.
const Attention::Plan::Products& Attention::Plan::products(uint64_t queries, uint64_t keys) const {
  auto& entry = products_[{queries, keys}];
  if (entry.scores) return entry;
  const AttentionShape& s = shape_;
  Dim H = static_cast<Dim>(s.keyValueHeads), D = static_cast<Dim>(s.headDimension),
      Q = static_cast<Dim>(queries * (s.heads / s.keyValueHeads)), K = static_cast<Dim>(keys),
      T = static_cast<Dim>(s.keys);
  entry.query = dnnl::memory::desc({H, Q, D}, dt::bf16, {Q * D, D, 1});
  entry.key = dnnl::memory::desc({H, D, K}, dt::bf16, {T * D, 1, D});
  entry.score = dnnl::memory::desc({H, Q, K}, dt::f32, {Q * K, K, 1});
  entry.scores = dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(entry.query, entry.key, entry.score),
                                                           cpuEngine()));
  entry.probability = dnnl::memory::desc({H, Q, K}, dt::bf16, {Q * K, K, 1});
  entry.value = dnnl::memory::desc({H, K, D}, dt::bf16, {T * D, D, 1});
  entry.accumulator = dnnl::memory::desc({H, Q, D}, dt::f32, {Q * D, D, 1});
  dnnl::post_ops accumulate;
  accumulate.append_sum(1.0f);
  dnnl::primitive_attr attributes;
  attributes.set_post_ops(accumulate);
  entry.weighted = dnnl::matmul(dnnl::matmul::primitive_desc(
      dnnl::matmul::desc(entry.probability, entry.value, entry.accumulator), attributes, cpuEngine()));
  return entry;
}

namespace {

// Copies `tokens` rows of interleaved heads (row stride `stride`) into heads x tokens x D.
void gatherHeads(const uint16_t* source, uint64_t stride, uint64_t tokens, uint64_t heads, uint64_t dimension,
                 uint16_t* target) {
  const int64_t count = static_cast<int64_t>(heads * tokens);
#pragma omp parallel for schedule(static)
  for (int64_t index = 0; index < count; ++index) {
    const uint64_t h = static_cast<uint64_t>(index) / tokens, t = static_cast<uint64_t>(index) % tokens;
    std::memcpy(target + (h * tokens + t) * dimension, source + t * stride + h * dimension, dimension * 2);
  }
}

}  // namespace

void Attention::Plan::runNative(std::span<char* const> pointers, const void*) const {
  const AttentionShape& s = shape_;
  const uint64_t H = s.heads, D = s.headDimension, KVH = s.keyValueHeads;
  auto* q = reinterpret_cast<const uint16_t*>(pointers[0]);
  auto* k = reinterpret_cast<const uint16_t*>(pointers[1]);
  auto* v = reinterpret_cast<const uint16_t*>(pointers[2]);
  auto* o = reinterpret_cast<uint16_t*>(pointers[3]);
  const float* mask = pointers.size() > 4 ? reinterpret_cast<const float*>(pointers[4]) : nullptr;
  dnnl::engine& engine = cpuEngine();
  dnnl::stream stream(engine);
  const uint64_t chunk = std::min<uint64_t>(s.queries, kQueryChunk);
  const uint64_t block = std::min<uint64_t>(s.keys, keyBlock_);
  static thread_local std::vector<float> scores, accumulator, maxima, sums;
  static thread_local std::vector<uint16_t> probabilities, queryHeads, keyHeads, valueHeads;
  queryHeads.resize(std::max<size_t>(queryHeads.size(), H * chunk * D));
  keyHeads.resize(std::max<size_t>(keyHeads.size(), KVH * s.keys * D));
  valueHeads.resize(std::max<size_t>(valueHeads.size(), KVH * s.keys * D));
  scores.resize(std::max<size_t>(scores.size(), H * chunk * block));
  probabilities.resize(std::max<size_t>(probabilities.size(), H * chunk * block));
  accumulator.resize(std::max<size_t>(accumulator.size(), H * chunk * D));
  maxima.resize(std::max<size_t>(maxima.size(), H * chunk));
  sums.resize(std::max<size_t>(sums.size(), H * chunk));
  const float negativeInfinity = -std::numeric_limits<float>::infinity();
  // The scratch is this thread's: OpenMP's threads reach it through plain pointers.
  float* const scoreData = scores.data();
  uint16_t* const probabilityData = probabilities.data();
  float* const accumulatorData = accumulator.data();
  float* const maximumData = maxima.data();
  float* const sumData = sums.data();
  uint16_t* const queryData = queryHeads.data();
  uint16_t* const keyData = keyHeads.data();
  uint16_t* const valueData = valueHeads.data();

  for (uint64_t b = 0; b < s.batch; ++b) {
    gatherHeads(k + b * s.keys * s.keyRowStride, s.keyRowStride, s.keys, KVH, D, keyData);
    gatherHeads(v + b * s.keys * s.valueRowStride, s.valueRowStride, s.keys, KVH, D, valueData);
    for (uint64_t q0 = 0; q0 < s.queries; q0 += chunk) {
      const uint64_t qc = std::min(chunk, s.queries - q0);
      gatherHeads(q + (b * s.queries + q0) * s.queryRowStride, s.queryRowStride, qc, H, D, queryData);
      const int64_t rows = static_cast<int64_t>(H * qc);
      std::fill_n(accumulatorData, H * qc * D, 0.0f);
      std::fill_n(maximumData, H * qc, negativeInfinity);
      std::fill_n(sumData, H * qc, 0.0f);
      // Keys beyond the last one the chunk's last query sees are never visited.
      int64_t keyEnd = static_cast<int64_t>(s.keys);
      if (s.causalOffset) keyEnd = std::min(keyEnd, static_cast<int64_t>(q0 + qc - 1) + *s.causalOffset + 1);
      for (int64_t k0 = 0; k0 < keyEnd; k0 += static_cast<int64_t>(block)) {
        const uint64_t kb = std::min<uint64_t>(block, s.keys - static_cast<uint64_t>(k0));
        const Products& p = products(qc, kb);
        const uint16_t* queryBase = queryData;
        const uint16_t* keyBase = keyData + static_cast<uint64_t>(k0) * D;
        const uint16_t* valueBase = valueData + static_cast<uint64_t>(k0) * D;
        p.scores.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(p.query, engine, const_cast<uint16_t*>(queryBase))},
                                  {DNNL_ARG_WEIGHTS, dnnl::memory(p.key, engine, const_cast<uint16_t*>(keyBase))},
                                  {DNNL_ARG_DST, dnnl::memory(p.score, engine, scoreData)}});
        stream.wait();
        const float scale = s.scale;
        const float* maskRow = mask ? mask + b * s.keys + static_cast<uint64_t>(k0) : nullptr;
#pragma omp parallel for schedule(static)
        for (int64_t r = 0; r < rows; ++r) {
          const uint64_t i = static_cast<uint64_t>(r) % qc;
          float* row = scoreData + static_cast<uint64_t>(r) * kb;
          uint16_t* out = probabilityData + static_cast<uint64_t>(r) * kb;
          // Keys at or past `visible` are hidden from this query by the causal offset.
          int64_t visible = static_cast<int64_t>(kb);
          if (s.causalOffset) {
            visible = std::clamp<int64_t>(static_cast<int64_t>(q0 + i) + *s.causalOffset - k0 + 1, 0, visible);
          }
          float best = scaleRow(row, visible, scale, maskRow, maximumData[r]);
          if (best == negativeInfinity) {
            // Nothing seen yet: the probabilities of this block are all 0.
            std::fill_n(out, kb, uint16_t{0});
            continue;
          }
          float correction = negativeExp(maximumData[r] - best);
          float total = exponentiateRow(row, visible, best, out);
          std::fill(out + visible, out + kb, uint16_t{0});
          sumData[r] = sumData[r] * correction + total;
          maximumData[r] = best;
          if (correction != 1.0f) {
            float* acc = accumulatorData + static_cast<uint64_t>(r) * D;
            for (uint64_t d = 0; d < D; ++d) acc[d] *= correction;
          }
        }
        p.weighted.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(p.probability, engine, probabilityData)},
                                    {DNNL_ARG_WEIGHTS, dnnl::memory(p.value, engine, const_cast<uint16_t*>(valueBase))},
                                    {DNNL_ARG_DST, dnnl::memory(p.accumulator, engine, accumulatorData)}});
        stream.wait();
      }
#pragma omp parallel for schedule(static)
      for (int64_t r = 0; r < rows; ++r) {
        const uint64_t h = static_cast<uint64_t>(r) / qc, i = static_cast<uint64_t>(r) % qc;
        const float* acc = accumulatorData + static_cast<uint64_t>(r) * D;
        uint16_t* out = o + (b * s.queries + q0 + i) * s.outputRowStride + h * D;
        const float total = sumData[r];
        for (uint64_t d = 0; d < D; ++d) out[d] = roundToBF16(total > 0 ? acc[d] / total : 0.0f);
      }
    }
  }
}

Attention::Attention(std::shared_ptr<Device> device, const AttentionDescriptor& descriptor)
    : device_(std::move(device)), descriptor_(descriptor) {}

Attention::~Attention() = default;

std::shared_ptr<Attention> Attention::make(std::shared_ptr<Device> device, const AttentionDescriptor& d) {
  const char* call = "Attention::make";
  if (!device) throw Error::layer(ErrorCode::invalidArgument, call, "no device");
  bool nativeCapable = device->isCPU() && device->supportsNativeKernels();
  bool native = d.implementation == PrimitiveImplementation::native ||
                (d.implementation == PrimitiveImplementation::automatic && nativeCapable);
  if (native && !nativeCapable) {
    throw Error::layer(ErrorCode::unsupported, call, "native primitives need a CPU device that runs native kernels");
  }
  std::shared_ptr<Attention> attention(new Attention(device, d));
  attention->native_ = native;
  if (!native) {
    ComputePipelineDescriptor pipeline;
    pipeline.label = "mtl.lumora_attention_bf16";
    pipeline.function = {"lumora_attention_bf16", primitiveLibrary(device)};
    pipeline.requiredThreadsPerThreadgroup = {static_cast<int64_t>(kKernelGroup), 1, 1};
    attention->pipeline_ = device->makeCompiler({"mtl.primitives", nullptr})->makeComputePipelineState(pipeline);
  }
  return attention;
}

PrimitiveInvocation Attention::invocation(const AttentionShape& requested, AttentionOperands operands) const {
  const char* call = "Attention::encode";
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  if (requested.batch == 0 || requested.queries == 0 || requested.keys == 0 || requested.heads == 0 ||
      requested.headDimension == 0) {
    refuse("batch, queries, keys, heads and head dimension must be at least 1");
  }
  AttentionShape s = filled(requested);
  uint64_t row = s.heads * s.headDimension;
  if (s.heads % s.keyValueHeads != 0) refuse("the key-value heads must divide the heads");
  const uint64_t keyValueRow = s.keyValueHeads * s.headDimension;
  if (s.queryRowStride < row || s.keyRowStride < keyValueRow || s.valueRowStride < keyValueRow ||
      s.outputRowStride < row) {
    refuse("a row stride is shorter than heads x head dimension");
  }
  if (!std::isfinite(s.scale)) refuse("the scale must be finite");
  if (!native_) {
    if (s.headDimension > kKernelMaxHeadDimension) {
      throw Error::layer(ErrorCode::unsupported, call, "the kernel takes head dimensions up to 256");
    }
    if (s.keyValueHeads != s.heads) {
      throw Error::layer(ErrorCode::unsupported, call, "the kernel takes as many key-value heads as heads");
    }
    for (uint64_t value : {s.queries, s.keys, s.queryRowStride, s.keyRowStride, s.valueRowStride, s.outputRowStride}) {
      if (value > UINT32_MAX) throw Error::layer(ErrorCode::unsupported, call, "the kernel takes sizes below 2^32");
    }
  }
  if (descriptor_.hasKeyMask != operands.keyMask.has_value()) {
    refuse(descriptor_.hasKeyMask ? "the attention needs a key mask" : "the attention takes no key mask");
  }
  auto elements = [&](uint64_t tokens, uint64_t stride, uint64_t width = 0) {
    return (s.batch * tokens - 1) * stride + (width ? width : row);
  };
  checkOperand(*device_, call, operands.queries, "Q", elements(s.queries, s.queryRowStride), 2);
  checkOperand(*device_, call, operands.keys, "K", elements(s.keys, s.keyRowStride, keyValueRow), 2);
  checkOperand(*device_, call, operands.values, "V", elements(s.keys, s.valueRowStride, keyValueRow), 2);
  checkOperand(*device_, call, operands.output, "O", elements(s.queries, s.outputRowStride), 2);
  if (operands.output.buffer->isReadOnly()) refuse("O is a read-only buffer");
  std::vector<BufferBinding> bindings{operands.queries, operands.keys, operands.values, operands.output};
  if (operands.keyMask) {
    checkOperand(*device_, call, *operands.keyMask, "key mask", s.batch * s.keys, 4);
    bindings.push_back(*operands.keyMask);
  }
  std::shared_ptr<const Plan> plan;
  {
    std::lock_guard lock(plansLock_);
    auto& entry = plans_[s];
    if (!entry) entry = std::make_shared<Plan>(descriptor_, s, pipeline_);
    plan = entry;
  }
  return PrimitiveInvocation{std::move(plan), std::move(bindings)};
}

void Attention::encode(ComputeCommandEncoder& encoder, const AttentionShape& shape, AttentionOperands operands) const {
  encoder.encodePrimitive(invocation(shape, std::move(operands)));
}

}  // namespace mtl
