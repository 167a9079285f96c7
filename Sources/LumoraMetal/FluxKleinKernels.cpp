#include "LumoraMetal/FluxKleinKernels.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "LumoraMetal/FluxKleinProjectionError.h"
#include "LumoraMetal/Metal4DispatchOperation.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"

namespace LumoraMetal {

std::shared_ptr<Metal4KernelLibrary> makeFluxKleinKernelLibrary(std::shared_ptr<mtl::Device> device) {
  mtl::CompileOptions options;
  options.mathMode = mtl::MathMode::safe;
  return Metal4KernelLibrary::make(std::move(device), fluxKleinKernelResources(), options);
}

int64_t fluxThreadExecutionWidth(const mtl::ComputePipelineState&) { return kFluxSimdWidth; }

const std::vector<std::string>& fluxNativeKernelNames() {
  static const std::vector<std::string> names{
      "flux_klein_bf16_projection", "flux_klein_bf16_projection_64x128_4_g16",
      "flux_klein_w8a8_projection", "flux_klein_w8a8_projection_64x128_4_g16",
      "flux_klein_joint_attention_staged8",
  };
  return names;
}

bool fluxHasNativeImplementation(std::string_view kernel) {
  const auto& names = fluxNativeKernelNames();
  return std::find(names.begin(), names.end(), kernel) != names.end();
}

FluxKernelImplementation fluxKernelImplementation(const mtl::Device&, std::string_view) {
  // The runtime's commit carries compute dispatches only; when it carries primitives, CPU
  // devices with native kernels switch here to FluxKernelImplementation::native for the kernels
  // of fluxNativeKernelNames().
  return FluxKernelImplementation::openCL;
}

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using Type = memory::data_type;

float bf16ToFloat(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

uint16_t floatToBf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

bool bf16Finite(uint16_t value) { return (value & 0x7f80u) != 0x7f80u; }

struct Dnnl {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
};

Dnnl& dnnlContext() {
  static Dnnl context;
  return context;
}

// Weights reordered into the layout a product chose, once per weight buffer and layout; an
// entry goes when its buffer does.
class PackedWeights {
 public:
  memory get(const std::shared_ptr<mtl::Buffer>& buffer, const memory::desc& plain, const memory::desc& wanted) {
    auto& context = dnnlContext();
    if (wanted == plain) return memory(plain, context.engine, buffer->contents());
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.owner.expired() ? entries_.erase(it) : std::next(it);
    }
    auto& entry = entries_[buffer->serial()];
    entry.owner = buffer;
    for (auto& [layout, packed] : entry.packed) {
      if (layout == wanted) return packed;
    }
    memory source(plain, context.engine, buffer->contents());
    memory packed(wanted, context.engine);
    dnnl::reorder(source, packed).execute(context.stream, source, packed);
    context.stream.wait();
    entry.packed.emplace_back(wanted, packed);
    return packed;
  }

 private:
  struct Entry {
    std::weak_ptr<mtl::Buffer> owner;
    std::vector<std::pair<memory::desc, memory>> packed;
  };
  std::mutex lock_;
  std::map<uint64_t, Entry> entries_;
};

PackedWeights& packedWeights() {
  static PackedWeights cache;
  return cache;
}

void* hostOf(const Metal4DispatchOperation& operation, size_t index) {
  if (index >= operation.bindings.size()) throw FluxKleinProjectionError(FluxKleinProjectionError::kProjectionContract);
  const auto* binding = operation.bindings[index].asBuffer();
  if (!binding || !binding->buffer || !binding->buffer->contents()) {
    throw FluxKleinProjectionError(FluxKleinProjectionError::kProjectionContract);
  }
  return static_cast<unsigned char*>(binding->buffer->contents()) + binding->offset;
}

const std::shared_ptr<mtl::Buffer>& bufferOf(const Metal4DispatchOperation& operation, size_t index) {
  hostOf(operation, index);
  return operation.bindings[index].asBuffer()->buffer;
}

void raise(void* invalid) {
  uint32_t flag = 1;
  std::memcpy(invalid, &flag, sizeof flag);
}

// Products made once per shape and kept: making one (its descriptor and its generated code)
// costs as much as running a small one.
struct Product {
  dnnl::matmul::primitive_desc descriptor;
  dnnl::matmul primitive;
};

class Products {
 public:
  const Product& get(const std::string& key, const std::function<dnnl::matmul::primitive_desc()>& make) {
    {
      std::lock_guard guard(lock_);
      auto found = products_.find(key);
      if (found != products_.end()) return found->second;
    }
    auto descriptor = make();
    dnnl::matmul primitive(descriptor);
    std::lock_guard guard(lock_);
    return products_.try_emplace(key, Product{descriptor, primitive}).first->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, Product> products_;
};

Products& products() {
  static Products cache;
  return cache;
}

std::string productKey(std::initializer_list<int64_t> values) {
  std::string key;
  for (int64_t value : values) key += std::to_string(value) + ",";
  return key;
}

// C[T x N] = A[T x K] x W^T with W row-major [N x K] (packed once) and `type` elements.
const Product& projectionProduct(memory::dim tokens, memory::dim rows, memory::dim columns, Type source, Type result) {
  return products().get(productKey({0, tokens, rows, columns, static_cast<int64_t>(source), static_cast<int64_t>(result)}), [&] {
    memory::desc a({tokens, columns}, source, Tag::ab);
    memory::desc w({columns, rows}, source, Tag::any);
    memory::desc c({tokens, rows}, result, Tag::ab);
    // Callers may run products at once: each call passes a scratchpad of its own.
    dnnl::primitive_attr own;
    own.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, w, c), own, dnnlContext().engine);
  });
}

void runBF16Projection(const Metal4DispatchOperation& operation) {
  const auto* record = static_cast<const uint32_t*>(hostOf(operation, 3));
  const memory::dim rows = record[0], columns = record[1], tokens = record[2];
  auto& context = dnnlContext();
  const auto& product = projectionProduct(tokens, rows, columns, Type::bf16, Type::bf16);
  memory::desc plain({columns, rows}, Type::bf16, Tag::ba);
  memory weights = packedWeights().get(bufferOf(operation, 0), plain, product.descriptor.weights_desc());
  memory input(product.descriptor.src_desc(), context.engine, hostOf(operation, 1));
  memory output(product.descriptor.dst_desc(), context.engine, hostOf(operation, 2));
  memory scratch(product.descriptor.scratchpad_desc(), context.engine);
  dnnl::stream stream(context.engine);
  product.primitive.execute(stream, {{DNNL_ARG_SRC, input},
                                             {DNNL_ARG_WEIGHTS, weights},
                                             {DNNL_ARG_DST, output},
                                             {DNNL_ARG_SCRATCHPAD, scratch}});
  stream.wait();
  const auto* values = static_cast<const uint16_t*>(hostOf(operation, 2));
  const int64_t count = tokens * rows;
  bool bad = false;
#pragma omp parallel for reduction(|| : bad)
  for (int64_t i = 0; i < count; ++i) bad = bad || !bf16Finite(values[i]);
  if (bad) raise(hostOf(operation, 4));
}

// The integer product is exact; the epilogue repeats the kernel's float operations in order.
void runW8A8Projection(const Metal4DispatchOperation& operation) {
  const auto* record = static_cast<const uint32_t*>(hostOf(operation, 5));
  const memory::dim rows = record[0], columns = record[1], tokens = record[2];
  auto& context = dnnlContext();
  const auto& product = projectionProduct(tokens, rows, columns, Type::s8, Type::s32);
  memory::desc plain({columns, rows}, Type::s8, Tag::ba);
  memory weights = packedWeights().get(bufferOf(operation, 0), plain, product.descriptor.weights_desc());
  memory input(product.descriptor.src_desc(), context.engine, hostOf(operation, 2));
  // The sums' scratch is kept per thread between calls: fresh pages would fault in, one by one,
  // inside the product.
  thread_local std::vector<int32_t> sumsScratch;
  if (sumsScratch.size() < static_cast<size_t>(tokens * rows)) sumsScratch.resize(static_cast<size_t>(tokens * rows));
  const int32_t* sums = sumsScratch.data();
  memory result(product.descriptor.dst_desc(), context.engine, sumsScratch.data());
  memory scratch(product.descriptor.scratchpad_desc(), context.engine);
  dnnl::stream stream(context.engine);
  product.primitive.execute(stream, {{DNNL_ARG_SRC, input},
                                             {DNNL_ARG_WEIGHTS, weights},
                                             {DNNL_ARG_DST, result},
                                             {DNNL_ARG_SCRATCHPAD, scratch}});
  stream.wait();
  const auto* weightScales = static_cast<const float*>(hostOf(operation, 1));
  const auto* scales = static_cast<const float*>(hostOf(operation, 3));
  auto* output = static_cast<uint16_t*>(hostOf(operation, 4));
  bool bad = false;
#pragma omp parallel for reduction(|| : bad)
  for (int64_t t = 0; t < tokens; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      float value = static_cast<float>(sums[static_cast<size_t>(t * rows + r)]) * scales[t];
      value = value * weightScales[r];
      bad = bad || !std::isfinite(value);
      output[t * rows + r] = floatToBf16(value);
    }
  }
  if (bad) raise(hostOf(operation, 6));
}

// Attention blocked over keys. Each task takes one head and one block of query rows and walks
// the keys a block at a time: S = Q K^T (BF16 in, f32 out, scaled), a running softmax whose
// probabilities are rounded to BF16, then P V accumulated in f32. Memory per task is one
// score block. Tasks run in parallel; their small products run on the task's own thread,
// since a product shared out over every core costs more in hand-offs than it computes.
void runJointAttention(const Metal4DispatchOperation& operation, FluxNativeTuning tuning) {
  // One threadgroup column per head, as the kernel reads it: 24 for the model, fewer for a
  // narrower one.
  constexpr memory::dim kHead = 128;
  const memory::dim kHeads = std::max<int64_t>(operation.threadgroups.height, 1), kWidth = kHeads * kHead;
  const auto* record = static_cast<const uint32_t*>(hostOf(operation, 4));
  const memory::dim rows = record[0];
  const memory::dim queryBlock = std::clamp<int64_t>(tuning.queryBlock, 1, rows);
  const memory::dim keyBlock = std::clamp<int64_t>(tuning.keyBlock, 1, rows);
  float scale;
  std::memcpy(&scale, &record[3], sizeof scale);
  const auto* query = static_cast<const uint16_t*>(hostOf(operation, 0));
  const auto* key = static_cast<const uint16_t*>(hostOf(operation, 1));
  const auto* value = static_cast<const uint16_t*>(hostOf(operation, 2));
  auto* output = static_cast<uint16_t*>(hostOf(operation, 3));
  auto& context = dnnlContext();

  // Head-major copies [head][row][128]: every block is then a plain matrix.
  std::vector<uint16_t> qh(static_cast<size_t>(kHeads * rows * kHead)), kh(qh.size()), vh(qh.size());
#pragma omp parallel for
  for (memory::dim r = 0; r < rows; ++r) {
    for (memory::dim h = 0; h < kHeads; ++h) {
      const size_t from = static_cast<size_t>(r * kWidth + h * kHead);
      const size_t to = static_cast<size_t>((h * rows + r) * kHead);
      std::memcpy(&qh[to], query + from, kHead * 2);
      std::memcpy(&kh[to], key + from, kHead * 2);
      std::memcpy(&vh[to], value + from, kHead * 2);
    }
  }
  auto scoresProduct = [&](memory::dim bq, memory::dim bk) -> const Product& {
    return products().get(productKey({1, bq, bk, static_cast<int64_t>(record[3])}), [&] {
      // Tasks run these products at once: each passes a scratchpad of its own.
      dnnl::primitive_attr scaled;
      scaled.set_output_scales(0, {scale});
      scaled.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      memory::desc qd({bq, kHead}, Type::bf16, Tag::ab), kd({kHead, bk}, Type::bf16, Tag::ba),
          sd({bq, bk}, Type::f32, Tag::ab);
      return dnnl::matmul::primitive_desc(dnnl::matmul::desc(qd, kd, sd), scaled, context.engine);
    });
  };
  auto valuesProduct = [&](memory::dim bq, memory::dim bk) -> const Product& {
    return products().get(productKey({2, bq, bk}), [&] {
      memory::desc pd({bq, bk}, Type::bf16, Tag::ab), vd({bk, kHead}, Type::bf16, Tag::ab),
          od({bq, kHead}, Type::f32, Tag::ab);
      dnnl::primitive_attr own;
      own.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      return dnnl::matmul::primitive_desc(dnnl::matmul::desc(pd, vd, od), own, context.engine);
    });
  };
  const memory::dim queryBlocks = (rows + queryBlock - 1) / queryBlock;
  bool bad = false;
#pragma omp parallel for schedule(dynamic) reduction(|| : bad)
  for (memory::dim task = 0; task < kHeads * queryBlocks; ++task) {
    const memory::dim h = task / queryBlocks, q0 = (task % queryBlocks) * queryBlock;
    const memory::dim bq = std::min(queryBlock, rows - q0);
    dnnl::stream stream(context.engine);
    std::vector<float> scores(static_cast<size_t>(bq * keyBlock)), partial(static_cast<size_t>(bq * kHead)),
        accumulator(partial.size(), 0.0f), largest(static_cast<size_t>(bq), -INFINITY),
        total(static_cast<size_t>(bq), 0.0f);
    std::vector<uint16_t> probabilities(scores.size());
    uint16_t* queries = qh.data() + (h * rows + q0) * kHead;
    for (memory::dim k0 = 0; k0 < rows; k0 += keyBlock) {
      const memory::dim bk = std::min(keyBlock, rows - k0);
      const Product& qk = scoresProduct(bq, bk);
      memory qm(qk.descriptor.src_desc(), context.engine, queries);
      memory km(qk.descriptor.weights_desc(), context.engine, kh.data() + (h * rows + k0) * kHead);
      memory sm(qk.descriptor.dst_desc(), context.engine, scores.data());
      memory qkScratch(qk.descriptor.scratchpad_desc(), context.engine);
      qk.primitive.execute(stream, {{DNNL_ARG_SRC, qm}, {DNNL_ARG_WEIGHTS, km}, {DNNL_ARG_DST, sm},
                                    {DNNL_ARG_SCRATCHPAD, qkScratch}});
      stream.wait();
      for (memory::dim i = 0; i < bq; ++i) {
        const float* s = scores.data() + i * bk;
        uint16_t* p = probabilities.data() + i * bk;
        float next = largest[i];
        for (memory::dim j = 0; j < bk; ++j) next = std::fmax(next, s[j]);
        const float correction = std::exp(largest[i] - next);
        float sum = 0.0f;
        for (memory::dim j = 0; j < bk; ++j) {
          const uint16_t rounded = floatToBf16(std::exp(s[j] - next));
          p[j] = rounded;
          sum += bf16ToFloat(rounded);
        }
        total[i] = total[i] * correction + sum;
        float* a = accumulator.data() + i * kHead;
        for (memory::dim d = 0; d < kHead; ++d) a[d] *= correction;
        largest[i] = next;
      }
      const Product& pv = valuesProduct(bq, bk);
      memory pm(pv.descriptor.src_desc(), context.engine, probabilities.data());
      memory vm(pv.descriptor.weights_desc(), context.engine, vh.data() + (h * rows + k0) * kHead);
      memory om(pv.descriptor.dst_desc(), context.engine, partial.data());
      memory pvScratch(pv.descriptor.scratchpad_desc(), context.engine);
      pv.primitive.execute(stream, {{DNNL_ARG_SRC, pm}, {DNNL_ARG_WEIGHTS, vm}, {DNNL_ARG_DST, om},
                                    {DNNL_ARG_SCRATCHPAD, pvScratch}});
      stream.wait();
      for (memory::dim i = 0; i < bq * kHead; ++i) accumulator[i] += partial[i];
    }
    for (memory::dim i = 0; i < bq; ++i) {
      const float inverse = 1.0f / total[i];
      for (memory::dim d = 0; d < kHead; ++d) {
        const float result = accumulator[i * kHead + d] * inverse;
        bad = bad || !std::isfinite(result);
        output[(q0 + i) * kWidth + h * kHead + d] = floatToBf16(result);
      }
    }
  }
  if (bad) raise(hostOf(operation, 5));
}

}  // namespace

void runFluxNativeOperation(const Metal4DispatchOperation& operation, FluxNativeTuning tuning) {
  const std::string& kernel = operation.pipeline ? operation.pipeline->functionName() : std::string();
  if (kernel == "flux_klein_bf16_projection" || kernel == "flux_klein_bf16_projection_64x128_4_g16") {
    runBF16Projection(operation);
  } else if (kernel == "flux_klein_w8a8_projection" || kernel == "flux_klein_w8a8_projection_64x128_4_g16") {
    runW8A8Projection(operation);
  } else if (kernel == "flux_klein_joint_attention_staged8") {
    runJointAttention(operation, tuning);
  } else {
    throw FluxKleinProjectionError::pipelineAbsent(kernel);
  }
}

}  // namespace LumoraMetal
