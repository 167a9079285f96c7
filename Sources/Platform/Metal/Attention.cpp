#include "Platform/Metal/Attention.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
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
// Query rows per task: one task's scores, probabilities and accumulator (about 0.5 MiB at 512
// keys per block) stay in the core's second-level cache.
constexpr uint64_t kQueryBlock = 128;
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

// Sixteen lanes at a time through the compiler's generic vectors: the same operations as the
// scalar code above, lane by lane (no fused multiply-adds, no reassociation within a lane), so
// the vector body and the scalar tail agree. GCC does not vectorise the max and sum reductions
// of plain loops without fast-math options, which the exact schedules of this code base forbid.
// The helpers below are inlined into each clone: no call passes a vector across an ABI boundary
// (GCC's note that such a call would differ with AVX-512 is switched off for this file).
typedef float Floats __attribute__((vector_size(64)));
typedef int32_t Ints __attribute__((vector_size(64)));
typedef uint32_t Words __attribute__((vector_size(64)));
typedef uint16_t Halves __attribute__((vector_size(32)));
constexpr int64_t kLanes = 16;

[[gnu::always_inline]] inline Floats splat(float value) { return Floats{} + value; }

[[gnu::always_inline]] inline Floats load(const float* data) {
  Floats value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

[[gnu::always_inline]] inline float largest(Floats value) {
  float result = value[0];
  for (int lane = 1; lane < kLanes; ++lane) result = std::max(result, value[lane]);
  return result;
}

[[gnu::always_inline]] inline float total(Floats value) {
  float result = 0;
  for (int lane = 0; lane < kLanes; ++lane) result += value[lane];
  return result;
}

[[gnu::always_inline]] inline Floats negativeExp(Floats x) {
  const Floats floor = splat(-87.0f);
  const Floats clamped = x > floor ? x : floor;
  const Floats shifted = clamped * 1.44269504088896341f + 12582912.0f;
  const Floats n = shifted - 12582912.0f;
  const Floats r = clamped - n * 0.693145751953125f - n * 1.428606765330187045e-06f;
  Floats p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const Ints bits = (Ints)p + (__builtin_convertvector(n, Ints) << 23);
  return x > floor ? (Floats)bits : Floats{};
}

// One row of a key block: scales the scores and adds the mask in place, and returns their
// maximum (from `best`). Built for AVX-512 too, chosen when the processor has it.
__attribute__((target_clones("arch=x86-64-v4", "default"))) float scaleRow(float* row, int64_t count, float scale,
                                                                           const float* mask, float best) {
  Floats most = splat(best);
  int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Floats value = load(row + j) * scale;
    if (mask) value += load(mask + j);
    std::memcpy(row + j, &value, sizeof value);
    most = value > most ? value : most;
  }
  best = largest(most);
  for (; j < count; ++j) {
    row[j] = mask ? row[j] * scale + mask[j] : row[j] * scale;
    best = std::max(best, row[j]);
  }
  return best;
}

// The row's probabilities e^(score - best), rounded to bf16 into `out`; returns their sum.
__attribute__((target_clones("arch=x86-64-v4", "default"))) float exponentiateRow(const float* row, int64_t count,
                                                                                 float best, uint16_t* out) {
  Floats sum{};
  int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    const Floats value = negativeExp(load(row + j) - best);
    const Words bits = (Words)value;
    // Round to nearest even; the values are finite and not negative.
    const Words rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    const Halves halves = __builtin_convertvector(rounded >> 16, Halves);
    std::memcpy(out + j, &halves, sizeof halves);
    sum += (Floats)rounded;
  }
  float result = total(sum);
  for (; j < count; ++j) {
    uint32_t bits;
    float value = negativeExp(row[j] - best);
    std::memcpy(&bits, &value, 4);
    uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    out[j] = static_cast<uint16_t>(rounded >> 16);
    float widened;
    std::memcpy(&widened, &rounded, 4);
    result += widened;
  }
  return result;
}

// acc[0, count) *= factor.
__attribute__((target_clones("arch=x86-64-v4", "default"))) void scaleAccumulator(float* acc, int64_t count,
                                                                                  float factor) {
  for (int64_t d = 0; d < count; ++d) acc[d] *= factor;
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
  // The two products of one (query block, key block) size, each run by one task on its own
  // thread with its own scratchpad; K and V come packed in the layouts they prefer.
  struct Products {
    dnnl::matmul scores;  // S = Q K^T
    dnnl::memory::desc query, key, score;
    dnnl::matmul weighted;  // O += P V
    dnnl::memory::desc probability, value, accumulator;
    size_t scratchpadBytes = 0;
  };
  // `layout`, when given, fixes K's and V's packed layouts to that entry's: the library picks a
  // weights layout by the row count, and K and V are packed once for every query block.
  const Products& products(uint64_t queries, uint64_t keys, const Products* layout = nullptr) const;

  AttentionDescriptor d_;
  AttentionShape shape_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  uint64_t keyBlock_ = kDefaultKeyBlock;
  // Filled on the primitive thread only (the one thread that runs native functions).
  mutable std::map<std::pair<uint64_t, uint64_t>, Products> products_;
  mutable std::vector<char> packedKeys_, packedValues_;
};

const Attention::Plan::Products& Attention::Plan::products(uint64_t queries, uint64_t keys,
                                                           const Products* layout) const {
  auto& entry = products_[{queries, keys}];
  if (entry.scores) return entry;
  const Dim D = static_cast<Dim>(shape_.headDimension), Q = static_cast<Dim>(queries), K = static_cast<Dim>(keys);
  using tag = dnnl::memory::format_tag;
  // Tasks run these at once: each passes a scratchpad of its own.
  dnnl::primitive_attr own;
  own.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  entry.query = dnnl::memory::desc({Q, D}, dt::bf16, {D, 1});
  entry.score = dnnl::memory::desc({Q, K}, dt::f32, {K, 1});
  dnnl::matmul::primitive_desc scores(
      dnnl::matmul::desc(entry.query, layout ? layout->key : dnnl::memory::desc({D, K}, dt::bf16, tag::any), entry.score),
      own, cpuEngine());
  entry.key = scores.weights_desc();
  entry.scores = dnnl::matmul(scores);
  entry.probability = dnnl::memory::desc({Q, K}, dt::bf16, {K, 1});
  entry.accumulator = dnnl::memory::desc({Q, D}, dt::f32, {D, 1});
  dnnl::post_ops accumulate;
  accumulate.append_sum(1.0f);
  dnnl::primitive_attr accumulating;
  accumulating.set_post_ops(accumulate);
  accumulating.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  dnnl::matmul::primitive_desc weighted(
      dnnl::matmul::desc(entry.probability, layout ? layout->value : dnnl::memory::desc({K, D}, dt::bf16, tag::any),
                         entry.accumulator),
      accumulating, cpuEngine());
  entry.value = weighted.weights_desc();
  entry.weighted = dnnl::matmul(weighted);
  entry.scratchpadBytes = std::max(scores.scratchpad_desc().get_size(), weighted.scratchpad_desc().get_size());
  return entry;
}

// One parallel region does the work: first every (batch, head, key block) of K and V is
// packed, straight from the interleaved rows, into the layout the products prefer; then every
// (batch, head, query block) is a task that walks the keys a block at a time on its own thread.
// Tasks are handed out as threads come free, so a core slowed by other work holds up nothing.
void Attention::Plan::runNative(std::span<char* const> pointers, const void*) const {
  const AttentionShape& s = shape_;
  const uint64_t H = s.heads, D = s.headDimension, KVH = s.keyValueHeads, group = H / KVH;
  auto* q = reinterpret_cast<const uint16_t*>(pointers[0]);
  auto* k = reinterpret_cast<const uint16_t*>(pointers[1]);
  auto* v = reinterpret_cast<const uint16_t*>(pointers[2]);
  auto* o = reinterpret_cast<uint16_t*>(pointers[3]);
  const float* mask = pointers.size() > 4 ? reinterpret_cast<const float*>(pointers[4]) : nullptr;
  dnnl::engine& engine = cpuEngine();
  const uint64_t queryBlock = std::min<uint64_t>(s.queries, kQueryBlock);
  const uint64_t block = std::min<uint64_t>(s.keys, keyBlock_);
  const uint64_t keyBlocks = (s.keys + block - 1) / block, queryBlocks = (s.queries + queryBlock - 1) / queryBlock;
  const uint64_t keyTail = s.keys - (keyBlocks - 1) * block, queryTail = s.queries - (queryBlocks - 1) * queryBlock;

  // Every product size this shape needs, made before the threads start (the map is not shared).
  const Products* sized[2][2] = {};
  for (int qi = 0; qi < 2; ++qi) {
    for (int ki = 0; ki < 2; ++ki) {
      sized[qi][ki] = &products(qi ? queryTail : queryBlock, ki ? keyTail : block, qi ? sized[0][ki] : nullptr);
    }
  }
  const size_t keyBytes = sized[0][0]->key.get_size(), valueBytes = sized[0][0]->value.get_size();
  size_t scratchpadBytes = 0;
  for (auto& row : sized) {
    for (const Products* p : row) scratchpadBytes = std::max(scratchpadBytes, p->scratchpadBytes);
  }
  // Packed K and V: one slot of the full block's size per (batch, key-value head, key block);
  // the query heads of one group share their key-value head's slots.
  const uint64_t slots = s.batch * KVH * keyBlocks;
  // Kept with the plan (its shape fixes their size) so repeated runs reuse the pages; a
  // thread-local cache would outlive every plan on the long-lived primitive thread.
  if (packedKeys_.size() < slots * keyBytes) packedKeys_.resize(slots * keyBytes);
  if (packedValues_.size() < slots * valueBytes) packedValues_.resize(slots * valueBytes);
  char* const keyData = packedKeys_.data();
  char* const valueData = packedValues_.data();
  // Reorders from the interleaved rows: K^T of a block as D x keys (element (d, j) at
  // j x rowStride + d), V as keys x D.
  auto keyPlain = [&](uint64_t keys) {
    return dnnl::memory::desc({static_cast<Dim>(D), static_cast<Dim>(keys)}, dt::bf16, {1, static_cast<Dim>(s.keyRowStride)});
  };
  auto valuePlain = [&](uint64_t keys) {
    return dnnl::memory::desc({static_cast<Dim>(keys), static_cast<Dim>(D)}, dt::bf16, {static_cast<Dim>(s.valueRowStride), 1});
  };
  dnnl::reorder packKey[2], packValue[2];
  for (int ki = 0; ki < 2; ++ki) {
    const uint64_t keys = ki ? keyTail : block;
    packKey[ki] = dnnl::reorder(dnnl::reorder::primitive_desc(engine, keyPlain(keys), engine, sized[0][ki]->key));
    packValue[ki] = dnnl::reorder(dnnl::reorder::primitive_desc(engine, valuePlain(keys), engine, sized[0][ki]->value));
  }

  const float negativeInfinity = -std::numeric_limits<float>::infinity();
  const int64_t tasks = static_cast<int64_t>(s.batch * H * queryBlocks);
  // Every thread meets every work-sharing loop, so a failure is recorded and the remaining
  // iterations are skipped rather than leaving the region early.
  std::exception_ptr failure;
  std::mutex failureLock;
  std::atomic<bool> failed{false};
  auto record = [&] {
    std::lock_guard guard(failureLock);
    if (!failure) failure = std::current_exception();
    failed = true;
  };
#pragma omp parallel
  {
    std::optional<dnnl::stream> stream;
    try {
      stream.emplace(engine);
    } catch (...) {
      record();
    }
#pragma omp for schedule(static)
    for (int64_t slot = 0; slot < static_cast<int64_t>(slots); ++slot) {
      if (failed) continue;
      try {
        const uint64_t b = static_cast<uint64_t>(slot) / (KVH * keyBlocks), h = static_cast<uint64_t>(slot) / keyBlocks % KVH,
                       kb = static_cast<uint64_t>(slot) % keyBlocks;
        const int ki = kb + 1 == keyBlocks && keyTail != block ? 1 : 0;
        const uint64_t keys = ki ? keyTail : block;
        const uint64_t row = b * s.keys + kb * block;
        dnnl::memory keyFrom(keyPlain(keys), engine, const_cast<uint16_t*>(k + row * s.keyRowStride + h * D));
        dnnl::memory keyTo(sized[0][ki]->key, engine, keyData + static_cast<uint64_t>(slot) * keyBytes);
        packKey[ki].execute(*stream, keyFrom, keyTo);
        dnnl::memory valueFrom(valuePlain(keys), engine, const_cast<uint16_t*>(v + row * s.valueRowStride + h * D));
        dnnl::memory valueTo(sized[0][ki]->value, engine, valueData + static_cast<uint64_t>(slot) * valueBytes);
        packValue[ki].execute(*stream, valueFrom, valueTo);
      } catch (...) {
        record();
      }
    }
    // (the loop's barrier: every block is packed before any task reads one)

    std::vector<float> scores(queryBlock * block), accumulator(queryBlock * D), maxima(queryBlock), sums(queryBlock);
    std::vector<uint16_t> probabilities(queryBlock * block), queries(queryBlock * D);
    std::vector<char> scratchpad(scratchpadBytes + 1);
#pragma omp for schedule(dynamic)
    for (int64_t task = 0; task < tasks; ++task) {
      if (failed) continue;
      try {
        dnnl::memory scratchpadMemory(dnnl::memory::desc({static_cast<Dim>(scratchpad.size())}, dt::u8, {1}), engine,
                                      scratchpad.data());
        const uint64_t b = static_cast<uint64_t>(task) / (H * queryBlocks),
                       h = static_cast<uint64_t>(task) / queryBlocks % H, qb = static_cast<uint64_t>(task) % queryBlocks;
        const int qi = qb + 1 == queryBlocks && queryTail != queryBlock ? 1 : 0;
        const uint64_t q0 = qb * queryBlock, qc = qi ? queryTail : queryBlock;
        for (uint64_t i = 0; i < qc; ++i) {
          std::memcpy(queries.data() + i * D, q + (b * s.queries + q0 + i) * s.queryRowStride + h * D, D * 2);
        }
        std::fill_n(accumulator.data(), qc * D, 0.0f);
        std::fill_n(maxima.data(), qc, negativeInfinity);
        std::fill_n(sums.data(), qc, 0.0f);
        // Keys beyond the last one the block's last query sees are never visited.
        int64_t keyEnd = static_cast<int64_t>(s.keys);
        if (s.causalOffset) keyEnd = std::min(keyEnd, static_cast<int64_t>(q0 + qc - 1) + *s.causalOffset + 1);
        for (int64_t k0 = 0; k0 < keyEnd; k0 += static_cast<int64_t>(block)) {
          const uint64_t kb = static_cast<uint64_t>(k0) / block;
          const int ki = kb + 1 == keyBlocks && keyTail != block ? 1 : 0;
          const uint64_t kc = ki ? keyTail : block;
          const Products& p = *sized[qi][ki];
          const uint64_t slot = (b * KVH + h / group) * keyBlocks + kb;
          p.scores.execute(*stream, {{DNNL_ARG_SRC, dnnl::memory(p.query, engine, queries.data())},
                                     {DNNL_ARG_WEIGHTS, dnnl::memory(p.key, engine, keyData + slot * keyBytes)},
                                     {DNNL_ARG_DST, dnnl::memory(p.score, engine, scores.data())},
                                     {DNNL_ARG_SCRATCHPAD, scratchpadMemory}});
          const float* maskRow = mask ? mask + b * s.keys + static_cast<uint64_t>(k0) : nullptr;
          for (uint64_t i = 0; i < qc; ++i) {
            float* row = scores.data() + i * kc;
            uint16_t* out = probabilities.data() + i * kc;
            // Keys at or past `visible` are hidden from this query by the causal offset.
            int64_t visible = static_cast<int64_t>(kc);
            if (s.causalOffset) {
              visible = std::clamp<int64_t>(static_cast<int64_t>(q0 + i) + *s.causalOffset - k0 + 1, 0, visible);
            }
            float best = scaleRow(row, visible, s.scale, maskRow, maxima[i]);
            if (best == negativeInfinity) {
              // Nothing seen yet: the probabilities of this block are all 0.
              std::fill_n(out, kc, uint16_t{0});
              continue;
            }
            const float correction = negativeExp(maxima[i] - best);
            const float total = exponentiateRow(row, visible, best, out);
            std::fill(out + visible, out + kc, uint16_t{0});
            sums[i] = sums[i] * correction + total;
            maxima[i] = best;
            if (correction != 1.0f) scaleAccumulator(accumulator.data() + i * D, static_cast<int64_t>(D), correction);
          }
          p.weighted.execute(*stream, {{DNNL_ARG_SRC, dnnl::memory(p.probability, engine, probabilities.data())},
                                       {DNNL_ARG_WEIGHTS, dnnl::memory(p.value, engine, valueData + slot * valueBytes)},
                                       {DNNL_ARG_DST, dnnl::memory(p.accumulator, engine, accumulator.data())},
                                       {DNNL_ARG_SCRATCHPAD, scratchpadMemory}});
        }
        for (uint64_t i = 0; i < qc; ++i) {
          const float* acc = accumulator.data() + i * D;
          uint16_t* out = o + (b * s.queries + q0 + i) * s.outputRowStride + h * D;
          const float total = sums[i];
          for (uint64_t d = 0; d < D; ++d) out[d] = roundToBF16(total > 0 ? acc[d] / total : 0.0f);
        }
      } catch (...) {
        record();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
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
