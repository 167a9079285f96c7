#include "LumoraMetal/FluxKleinNativeKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LumoraMetal/FluxKleinKernels.h"
#include "Platform/Metal/Attention.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/NativeKernel.h"
#include "Platform/Metal/NativePrimitive.h"

namespace LumoraMetal {

namespace {

constexpr int64_t kModelWidth = 3072;
constexpr int64_t kHeads = 24;
constexpr int64_t kHead = 128;
constexpr int64_t kRotationGroup = 1024;
constexpr float kNormEpsilon = 1e-6f;
constexpr float kRopeTheta = 2000.0f;

// The kernels' BF16 helpers, value for value.
inline float widen(uint16_t value) {
  const uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

inline uint16_t narrow(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

inline bool finite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

// e^y to about 2 ulp, branch-free so that loops over it vectorise: y = n ln 2 + r with n
// rounded to the nearest integer (the 1.5 x 2^23 shift), a polynomial for e^r, and n added to
// the exponent. Below -87 it gives 0, above 88 infinity; a NaN stays a NaN.
inline float vectorExp(float y) {
  const float c = y == y ? std::min(std::max(y, -87.0f), 88.0f) : 0.0f;
  const float shifted = c * 1.44269504088896341f + 12582912.0f;
  const float n = shifted - 12582912.0f;
  const float r = c - n * 0.693145751953125f - n * 1.428606765330187045e-06f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  bits += static_cast<uint32_t>(static_cast<int32_t>(n)) << 23;
  std::memcpy(&p, &bits, sizeof p);
  p = y < -87.0f ? 0.0f : p;
  p = y > 88.0f ? std::numeric_limits<float>::infinity() : p;
  return y != y ? y : p;
}

// The kernels' x / (1 + e^-x).
inline float silu(float x) { return x / (1.0f + vectorExp(-x)); }

// Any non-zero flag means "a non-finite value was seen"; other queues may write it too.
void raise(char* flag) { __atomic_fetch_or(reinterpret_cast<uint32_t*>(flag), 1u, __ATOMIC_RELAXED); }

[[noreturn]] void refuse(const std::string& kernel, const std::string& reason) {
  throw mtl::Error::layer(mtl::ErrorCode::invalidArgument, kernel, reason);
}

// The parameter record of a dispatch being recorded: the host words of its binding.
const uint32_t* recordOf(const std::string& kernel, std::span<const mtl::BufferBinding> bindings, size_t index,
                         size_t words) {
  if (index >= bindings.size() || !bindings[index].buffer) refuse(kernel, "the dispatch has no parameter record");
  const auto& binding = bindings[index];
  auto* host = static_cast<const char*>(binding.buffer->contents());
  if (!host) {
    throw mtl::Error::layer(mtl::ErrorCode::unsupported, kernel,
                            "the native implementation reads its parameter record from host memory");
  }
  if (binding.offset > binding.buffer->length() || binding.buffer->length() - binding.offset < words * 4 ||
      binding.offset % 4 != 0) {
    refuse(kernel, "the parameter record is shorter than " + std::to_string(words * 4) + " bytes");
  }
  return reinterpret_cast<const uint32_t*>(host + binding.offset);
}

void requireBytes(const std::string& kernel, const mtl::BufferBinding& binding, uint64_t bytes, const char* role) {
  if (!binding.buffer || binding.offset > binding.buffer->length() || binding.buffer->length() - binding.offset < bytes) {
    refuse(kernel, std::string("the ") + role + " buffer is shorter than " + std::to_string(bytes) + " bytes");
  }
}

// The pass after a product or attention: raises the flag (the last binding) when any BF16 value
// of the other bindings (counts[i] values each) is not finite.
class FiniteCheck final : public mtl::Primitive, public mtl::NativeRunner {
 public:
  explicit FiniteCheck(std::vector<uint64_t> counts) : counts_(std::move(counts)) {}
  std::string name() const override { return "flux_klein_finite_check"; }
  std::string runnerName() const override { return name(); }
  void enqueue(cl_command_queue queue, std::span<const mtl::BufferBinding> bindings, mtl::ExecutionStatus& status,
               cl_event* event) const override {
    mtl::enqueueNative(queue, *this, bindings, status, nullptr, event);
  }
  void runNative(std::span<char* const> pointers, const void*) const override {
    bool bad = false;
    for (size_t i = 0; i < counts_.size() && !bad; ++i) bad = anyNonFinite(pointers[i], counts_[i]);
    if (bad) raise(pointers[counts_.size()]);
  }

 private:
  __attribute__((target_clones("arch=x86-64-v4", "default"))) static bool anyNonFinite(const char* data,
                                                                                        uint64_t count) {
    const auto* values = reinterpret_cast<const uint16_t*>(data);
    const int64_t n = static_cast<int64_t>(count);
    constexpr int64_t kChunk = 1 << 16;
    int found = 0;
#pragma omp parallel for schedule(static) reduction(| : found)
    for (int64_t start = 0; start < n; start += kChunk) {
      const int64_t end = std::min(n, start + kChunk);
      int chunk = 0;
#pragma omp simd reduction(| : chunk)
      for (int64_t i = start; i < end; ++i) chunk |= (values[i] & 0x7f80) == 0x7f80;
      found |= chunk;
    }
    return found != 0;
  }

  std::vector<uint64_t> counts_;
};

mtl::PrimitiveInvocation finiteCheck(const std::string& kernel, std::vector<mtl::BufferBinding> checked,
                                     std::vector<uint64_t> counts, const mtl::BufferBinding& flag) {
  for (size_t i = 0; i < checked.size(); ++i) requireBytes(kernel, checked[i], counts[i] * 2, "checked");
  requireBytes(kernel, flag, 4, "numerics flag");
  checked.push_back(flag);
  return mtl::PrimitiveInvocation{std::make_shared<FiniteCheck>(std::move(counts)), std::move(checked)};
}

// The layer's products and attention for one device, made once and kept for the process (as
// the device is): their plans per shape, and the packed weights, live with them.
struct DeviceProducts {
  std::shared_ptr<mtl::MatrixMultiplication> bf16;
  std::shared_ptr<mtl::MatrixMultiplication> w8a8;
  std::map<int64_t, std::shared_ptr<mtl::Attention>> attention;  // by keys per block
};

std::mutex& productsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

DeviceProducts& productsOf(const std::shared_ptr<mtl::Device>& device) {
  static auto* all = new std::map<const mtl::Device*, DeviceProducts>();
  auto& products = (*all)[device.get()];
  if (!products.bf16) {
    mtl::MatrixMultiplicationDescriptor bf16;
    bf16.leftType = mtl::MatrixElementType::bfloat16;
    bf16.weightType = mtl::MatrixElementType::bfloat16;
    bf16.resultType = mtl::MatrixElementType::bfloat16;
    bf16.constantWeights = true;  // projection weights never change while their projection lives
    bf16.implementation = mtl::PrimitiveImplementation::native;
    products.bf16 = mtl::MatrixMultiplication::make(device, bf16);
    // int8 x int8 summed exactly in int32; the scales follow in W8A8Epilogue.
    mtl::MatrixMultiplicationDescriptor w8a8;
    w8a8.leftType = mtl::MatrixElementType::int8;
    w8a8.weightType = mtl::MatrixElementType::int8;
    w8a8.resultType = mtl::MatrixElementType::int32;
    w8a8.constantWeights = true;
    w8a8.implementation = mtl::PrimitiveImplementation::native;
    products.w8a8 = mtl::MatrixMultiplication::make(device, w8a8);
  }
  return products;
}

std::shared_ptr<mtl::Device> deviceOf(const std::string& kernel, std::span<const mtl::BufferBinding> bindings) {
  if (bindings.empty() || !bindings[0].buffer) refuse(kernel, "the dispatch binds no buffer");
  return bindings[0].buffer->device();
}

// A kernel recorded as the layer's primitives; run() is never reached.
class ExpandedKernel : public mtl::NativeKernel {
 public:
  explicit ExpandedKernel(std::string kernel) : kernel_(std::move(kernel)) {}
  void run(std::span<char* const>, const mtl::NativeDispatchGrid&) const override {
    throw mtl::Error::layer(mtl::ErrorCode::invalidState, kernel_, "the kernel runs as the layer's primitives");
  }

 protected:
  std::string kernel_;
};

// Bindings: 0 weights, 1 input, 2 output, 3 record (rows, columns, tokens), 4 flag.
class BF16Projection final : public ExpandedKernel {
 public:
  using ExpandedKernel::ExpandedKernel;
  std::vector<mtl::PrimitiveInvocation> expand(std::span<const mtl::BufferBinding> bindings,
                                               const mtl::NativeDispatchGrid&) const override {
    if (bindings.size() != 5) refuse(kernel_, "the projection takes 5 bindings");
    const uint32_t* record = recordOf(kernel_, bindings, 3, 3);
    const uint64_t rows = record[0], columns = record[1], tokens = record[2];
    std::shared_ptr<mtl::MatrixMultiplication> product;
    {
      std::lock_guard lock(productsLock());
      product = productsOf(deviceOf(kernel_, bindings)).bf16;
    }
    mtl::MatrixOperands operands;
    operands.left = bindings[1];
    operands.right = bindings[0];
    operands.result = bindings[2];
    std::vector<mtl::PrimitiveInvocation> steps;
    steps.push_back(product->invocation(mtl::MatrixShape{tokens, rows, columns}, operands));
    steps.push_back(finiteCheck(kernel_, {bindings[2]}, {tokens * rows}, bindings[4]));
    return steps;
  }
};

// The W8A8 kernel's epilogue over the int32 sums, in its order: (float)sum x activation scale
// (per token row) x weight scale (per output row), rounded to BF16, with the numerics flag
// raised for a non-finite value. Bindings: 0 sums, 1 activation scales, 2 weight scales,
// 3 output, 4 flag.
class W8A8Epilogue final : public mtl::Primitive, public mtl::NativeRunner {
 public:
  W8A8Epilogue(uint64_t tokens, uint64_t rows) : tokens_(tokens), rows_(rows) {}
  std::string name() const override { return "flux_klein_w8a8_epilogue"; }
  std::string runnerName() const override { return name(); }
  void enqueue(cl_command_queue queue, std::span<const mtl::BufferBinding> bindings, mtl::ExecutionStatus& status,
               cl_event* event) const override {
    mtl::enqueueNative(queue, *this, bindings, status, nullptr, event);
  }
  void runNative(std::span<char* const> p, const void*) const override {
    const auto* sums = reinterpret_cast<const int32_t*>(p[0]);
    const auto* activationScales = reinterpret_cast<const float*>(p[1]);
    const auto* weightScales = reinterpret_cast<const float*>(p[2]);
    auto* output = reinterpret_cast<uint16_t*>(p[3]);
    const int64_t tokens = static_cast<int64_t>(tokens_), rows = static_cast<int64_t>(rows_);
    int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
    for (int64_t t = 0; t < tokens; ++t) {
      bad |= row(sums + t * rows, activationScales[t], weightScales, output + t * rows, rows);
    }
    if (bad) raise(p[4]);
  }

 private:
  __attribute__((target_clones("arch=x86-64-v4", "default"))) static int row(const int32_t* sums, float activationScale,
                                                                              const float* weightScales,
                                                                              uint16_t* output, int64_t rows) {
    int bad = 0;
#pragma omp simd reduction(| : bad)
    for (int64_t r = 0; r < rows; ++r) {
      float value = static_cast<float>(sums[r]) * activationScale;
      value = value * weightScales[r];
      bad |= !finite(value);
      output[r] = narrow(value);
    }
    return bad;
  }

  uint64_t tokens_;
  uint64_t rows_;
};

// The int32 sums between a W8A8 product and its epilogue, one buffer per workspace (keyed by
// its int8 activation buffer): a workspace's projections already run one after another, so
// they may share it. A larger need gets a new buffer; operations recorded earlier keep theirs.
std::shared_ptr<mtl::Buffer> sumsFor(const mtl::BufferBinding& activations, uint64_t bytes) {
  struct Entry {
    std::weak_ptr<mtl::Buffer> owner;
    std::shared_ptr<mtl::Buffer> sums;
  };
  static auto* lock = new std::mutex();
  static auto* entries = new std::map<uint64_t, Entry>();
  std::lock_guard guard(*lock);
  std::erase_if(*entries, [](const auto& entry) { return entry.second.owner.expired(); });
  auto& entry = (*entries)[activations.buffer->serial()];
  entry.owner = activations.buffer;
  if (!entry.sums || entry.sums->length() < bytes) {
    entry.sums = activations.buffer->device()->makeBuffer(bytes, mtl::ResourceOptions{});
    entry.sums->setLabel("flux.klein.w8a8-sums");
  }
  return entry.sums;
}

// Bindings: 0 weights, 1 weight scales, 2 int8 activations, 3 activation scales, 4 output,
// 5 record, 6 flag.
class W8A8Projection final : public ExpandedKernel {
 public:
  using ExpandedKernel::ExpandedKernel;
  std::vector<mtl::PrimitiveInvocation> expand(std::span<const mtl::BufferBinding> bindings,
                                               const mtl::NativeDispatchGrid&) const override {
    if (bindings.size() != 7) refuse(kernel_, "the projection takes 7 bindings");
    const uint32_t* record = recordOf(kernel_, bindings, 5, 3);
    const uint64_t rows = record[0], columns = record[1], tokens = record[2];
    std::shared_ptr<mtl::MatrixMultiplication> product;
    {
      std::lock_guard lock(productsLock());
      product = productsOf(deviceOf(kernel_, bindings)).w8a8;
    }
    requireBytes(kernel_, bindings[1], rows * 4, "weight scales");
    requireBytes(kernel_, bindings[3], tokens * 4, "activation scales");
    requireBytes(kernel_, bindings[4], tokens * rows * 2, "output");
    requireBytes(kernel_, bindings[6], 4, "numerics flag");
    const mtl::BufferBinding sums{sumsFor(bindings[2], tokens * rows * 4), 0};
    mtl::MatrixOperands operands;
    operands.left = bindings[2];
    operands.right = bindings[0];
    operands.result = sums;
    std::vector<mtl::PrimitiveInvocation> steps;
    steps.push_back(product->invocation(mtl::MatrixShape{tokens, rows, columns}, operands));
    steps.push_back(mtl::PrimitiveInvocation{std::make_shared<W8A8Epilogue>(tokens, rows),
                                             {sums, bindings[3], bindings[1], bindings[4], bindings[6]}});
    return steps;
  }
};

// Bindings: 0 query, 1 key, 2 value, 3 output, 4 record (rows, segment rows, segment start,
// scale bits), 5 flag. The flag pass also reads the inputs: the layer's softmax drops a NaN
// score instead of spreading it.
class JointAttention final : public ExpandedKernel {
 public:
  JointAttention(std::string kernel, int64_t keyBlock) : ExpandedKernel(std::move(kernel)), keyBlock_(keyBlock) {}
  std::vector<mtl::PrimitiveInvocation> expand(std::span<const mtl::BufferBinding> bindings,
                                               const mtl::NativeDispatchGrid& grid) const override {
    if (bindings.size() != 6) refuse(kernel_, "the attention takes 6 bindings");
    // One threadgroup column per head, as the kernel reads it: the model's 24, or fewer for a
    // narrower model of the same shape.
    const int64_t heads = grid.threadgroups.height;
    if (heads < 1 || heads > kHeads) refuse(kernel_, "the attention takes 1 to 24 heads");
    const uint32_t* record = recordOf(kernel_, bindings, 4, 4);
    const uint64_t rows = record[0];
    float scale;
    std::memcpy(&scale, &record[3], sizeof scale);
    std::shared_ptr<mtl::Attention> attention;
    {
      std::lock_guard lock(productsLock());
      auto device = deviceOf(kernel_, bindings);
      auto& entry = productsOf(device).attention[keyBlock_];
      if (!entry) {
        mtl::AttentionDescriptor descriptor;
        descriptor.implementation = mtl::PrimitiveImplementation::native;
        descriptor.keyBlock = static_cast<uint64_t>(keyBlock_);
        entry = mtl::Attention::make(device, descriptor);
      }
      attention = entry;
    }
    mtl::AttentionShape shape;
    shape.queries = rows;
    shape.keys = rows;
    shape.heads = static_cast<uint64_t>(heads);
    shape.headDimension = kHead;
    shape.scale = scale;
    mtl::AttentionOperands operands{bindings[0], bindings[1], bindings[2], bindings[3]};
    const uint64_t count = rows * static_cast<uint64_t>(heads * kHead);
    std::vector<mtl::PrimitiveInvocation> steps;
    steps.push_back(attention->invocation(shape, operands));
    steps.push_back(finiteCheck(kernel_, {bindings[0], bindings[1], bindings[2], bindings[3]},
                                {count, count, count, count}, bindings[5]));
    return steps;
  }

 private:
  int64_t keyBlock_;
};

// A kernel run in the dispatch's place by a host function.
class HostKernel : public mtl::NativeKernel {
 public:
  using Body = void (*)(std::span<char* const> pointers);
  HostKernel(size_t bindings, Body body) : bindings_(bindings), body_(body) {}
  void run(std::span<char* const> pointers, const mtl::NativeDispatchGrid&) const override {
    if (pointers.size() != bindings_) {
      throw mtl::Error::layer(mtl::ErrorCode::bindingMismatch, "FLUX native kernel",
                              "expected " + std::to_string(bindings_) + " bindings");
    }
    body_(pointers);
  }

 private:
  size_t bindings_;
  Body body_;
};

template <class T>
T* as(char* pointer) {
  return reinterpret_cast<T*>(pointer);
}

// --- Rotate-quantise ------------------------------------------------------------------------

// The kernel's butterflies, stage by stage (spans 1, 2, ..., 512), each a + b and a - b in
// float: any order within a stage gives the same values.
__attribute__((always_inline)) inline void rotateGroup(float* g) {
  // Spans 1 and 2, then 4 and 8, two stages at a time within each 16 values: the first stage's
  // four results (a, b, c, d) feed the second without a store in between.
  auto twoStages = [](float* x, int64_t span) {
    const float a = x[0] + x[span], b = x[0] - x[span];
    const float c = x[2 * span] + x[3 * span], d = x[2 * span] - x[3 * span];
    x[0] = a + c;
    x[span] = b + d;
    x[2 * span] = a - c;
    x[3 * span] = b - d;
  };
  for (int64_t base = 0; base < kRotationGroup; base += 4) twoStages(g + base, 1);
  for (int64_t base = 0; base < kRotationGroup; base += 16) {
    for (int64_t j = 0; j < 4; ++j) twoStages(g + base + j, 4);
  }
  // Spans 16 and 32, 64 and 128, 256 and 512 two at a time: the same butterflies, with the
  // first stage's results kept in registers for the second.
  for (int64_t span = 16; span < kRotationGroup; span <<= 2) {
    for (int64_t base = 0; base < kRotationGroup; base += 4 * span) {
      float* x0 = g + base;
      float* x1 = x0 + span;
      float* x2 = x1 + span;
      float* x3 = x2 + span;
#pragma omp simd
      for (int64_t j = 0; j < span; ++j) {
        const float a = x0[j] + x1[j], b = x0[j] - x1[j];
        const float c = x2[j] + x3[j], d = x2[j] - x3[j];
        x0[j] = a + c;
        x1[j] = b + d;
        x2[j] = a - c;
        x3[j] = b - d;
      }
    }
  }
}

// One token row: returns true when it held a non-finite value.
__attribute__((target_clones("arch=x86-64-v4", "default"))) bool rotateQuantizeRow(const uint16_t* x, int8_t* q,
                                                                                    float* scale, int64_t columns,
                                                                                    float* g) {
  bool bad = false;
  float largest = 0.0f;
  for (int64_t base = 0; base < columns; base += kRotationGroup) {
    float* group = g + base;
    // Integer masks throughout: a bool reduction and a float select make GCC split the loop into
    // mask-register shuffles at a quarter of the vector width.
    uint32_t found = 0;
#pragma omp simd reduction(| : found)
    for (int64_t i = 0; i < kRotationGroup; ++i) {
      const uint32_t bits = static_cast<uint32_t>(x[base + i]) << 16;
      const uint32_t nonFinite = (bits & 0x7f800000u) == 0x7f800000u ? 0xffffffffu : 0u;
      found |= nonFinite;
      const uint32_t kept = bits & ~nonFinite;
      float value;
      std::memcpy(&value, &kept, sizeof value);
      group[i] = value;
    }
    bad = bad || found != 0;
    rotateGroup(group);
#pragma omp simd reduction(max : largest)
    for (int64_t i = 0; i < kRotationGroup; ++i) {
      group[i] = group[i] * 0.03125f;
      largest = std::max(largest, std::fabs(group[i]));
    }
  }
  const float multiplier = largest > 0.0f ? 127.0f / largest : 0.0f;
  *scale = bad ? 0.0f : (largest > 0.0f ? largest / 127.0f : 1.0f);
#pragma omp simd
  for (int64_t i = 0; i < columns; ++i) {
    const float scaled = g[i] * multiplier;
    // The kernel rounds half to even by the 1.5 x 2^23 shift, then clamps as
    // fmin(fmax(x, -127), 127) does (a NaN becomes -127). Done here in integers, which vectorise
    // at full width where GCC splits the float compare-and-select into mask shuffles: |scaled| is
    // at most 127.5, or infinite (a tiny row maximum), or NaN. For the finite values the rounded
    // integer sits in the low bits of the shifted float; the infinities land far outside
    // -127..127 and clamp to their end.
    const float shifted = scaled + 12582912.0f;
    uint32_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const bool notANumber = (bits & 0x7fffffffu) > 0x7f800000u;
    int32_t value = static_cast<int32_t>(bits - 0x4b400000u);
    value = std::min(std::max(value, -127), 127);
    q[i] = static_cast<int8_t>(notANumber ? -127 : value);
  }
  return bad;
}

// Bindings: 0 input, 1 int8 rows, 2 scales, 3 record (rows, columns, tokens), 4 flag.
void rotateQuantize(std::span<char* const> p) {
  const auto* record = as<const uint32_t>(p[3]);
  const int64_t columns = record[1], tokens = record[2];
  if (columns % kRotationGroup != 0) return;
  const auto* input = as<const uint16_t>(p[0]);
  auto* quantized = as<int8_t>(p[1]);
  auto* scales = as<float>(p[2]);
  int bad = 0;
#pragma omp parallel reduction(| : bad)
  {
    std::vector<float> rotated(static_cast<size_t>(columns));
#pragma omp for schedule(static)
    for (int64_t t = 0; t < tokens; ++t) {
      bad |= rotateQuantizeRow(input + t * columns, quantized + t * columns, scales + t, columns, rotated.data());
    }
  }
  if (bad) raise(p[4]);
}

// --- Elementwise operators --------------------------------------------------------------------

// The kernels' threadgroup sums: lane l of `lanes` adds the values l, l + lanes, ... in order,
// then the lanes are added pairwise at strides lanes / 2, ..., 1.
template <int64_t Lanes>
inline float groupSum(float* lane) {
  for (int64_t stride = Lanes / 2; stride > 0; stride >>= 1) {
#pragma omp simd
    for (int64_t l = 0; l < stride; ++l) lane[l] += lane[l + stride];
  }
  return lane[0];
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) bool modulatedNormRow(const uint16_t* x,
                                                                                   const uint16_t* shift,
                                                                                   const uint16_t* scale,
                                                                                   uint16_t* y, int64_t width) {
  constexpr int64_t kLanes = 256;
  const int64_t kPer = width / kLanes;
  alignas(64) float values[kModelWidth];
  alignas(64) float lane[kLanes];
  for (int64_t i = 0; i < width; ++i) values[i] = widen(x[i]);
  std::fill_n(lane, kLanes, 0.0f);
  for (int64_t i = 0; i < kPer; ++i) {
#pragma omp simd
    for (int64_t l = 0; l < kLanes; ++l) lane[l] += values[i * kLanes + l];
  }
  const float mean = groupSum<kLanes>(lane) / static_cast<float>(width);
  std::fill_n(lane, kLanes, 0.0f);
  for (int64_t i = 0; i < kPer; ++i) {
#pragma omp simd
    for (int64_t l = 0; l < kLanes; ++l) {
      const float centred = values[i * kLanes + l] - mean;
      lane[l] += centred * centred;
    }
  }
  const float variance = groupSum<kLanes>(lane) / static_cast<float>(width);
  const float inverse = 1.0f / std::sqrt(variance + kNormEpsilon);
  int bad = 0;
#pragma omp simd reduction(| : bad)
  for (int64_t c = 0; c < width; ++c) {
    float value = (values[c] - mean) * inverse;
    value = value * (1.0f + widen(scale[c])) + widen(shift[c]);
    bad |= !finite(value);
    y[c] = narrow(value);
  }
  return bad != 0;
}

// Bindings: 0 input, 1 modulation, 2 output, 3 record (w0 rows, w1 width, w3 offset), 4 flag.
void modulatedNorm(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[3]);
  const int64_t rows = w[0], offset = w[3], width = w[1];
  // The model's width, or a narrower model's whole number of 256-lane slots, as the kernel takes.
  if (width == 0 || width > kModelWidth || width % 256 != 0) return;
  const auto* input = as<const uint16_t>(p[0]);
  const auto* modulation = as<const uint16_t>(p[1]) + offset;
  auto* output = as<uint16_t>(p[2]);
  int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
  for (int64_t r = 0; r < rows; ++r) {
    bad |= modulatedNormRow(input + r * width, modulation, modulation + width, output + r * width, width);
  }
  if (bad) raise(p[4]);
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) bool siluSpan(const uint16_t* x, uint16_t* y,
                                                                           int64_t count) {
  int bad = 0;
#pragma omp simd reduction(| : bad)
  for (int64_t i = 0; i < count; ++i) {
    const float value = silu(widen(x[i]));
    bad |= !finite(value);
    y[i] = narrow(value);
  }
  return bad != 0;
}

// Bindings: 0 input, 1 output (may be the input), 2 record (w0 rows, w1 columns), 3 flag.
void siluKernel(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[2]);
  const int64_t count = static_cast<int64_t>(w[0]) * w[1];
  const auto* input = as<const uint16_t>(p[0]);
  auto* output = as<uint16_t>(p[1]);
  constexpr int64_t kChunk = 16384;
  int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
  for (int64_t start = 0; start < count; start += kChunk) {
    bad |= siluSpan(input + start, output + start, std::min(kChunk, count - start));
  }
  if (bad) raise(p[3]);
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) bool swigluSpan(const uint16_t* gate, const uint16_t* up,
                                                                             uint16_t* y, int64_t count) {
  int bad = 0;
#pragma omp simd reduction(| : bad)
  for (int64_t i = 0; i < count; ++i) {
    const float value = silu(widen(gate[i])) * widen(up[i]);
    bad |= !finite(value);
    y[i] = narrow(value);
  }
  return bad != 0;
}

// Bindings: 0 input, 1 output, 2 record (w0 rows, w1 half width, w2/w3 row strides, w4/w5
// column offsets), 3 flag.
void swigluKernel(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[2]);
  const int64_t rows = w[0], half = w[1], inputStride = w[2], outputStride = w[3], inputOffset = w[4],
                outputOffset = w[5];
  const auto* input = as<const uint16_t>(p[0]);
  auto* output = as<uint16_t>(p[1]);
  int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* x = input + r * inputStride + inputOffset;
    bad |= swigluSpan(x, x + half, output + r * outputStride + outputOffset, half);
  }
  if (bad) raise(p[3]);
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) bool gatedResidualRow(uint16_t* residual,
                                                                                   const uint16_t* update,
                                                                                   const uint16_t* gate,
                                                                                   int64_t width) {
  int bad = 0;
#pragma omp simd reduction(| : bad)
  for (int64_t c = 0; c < width; ++c) {
    float value = widen(gate[c]) * widen(update[c]);
    value = widen(residual[c]) + value;
    bad |= !finite(value);
    residual[c] = narrow(value);
  }
  return bad != 0;
}

// Bindings: 0 residual (updated in place), 1 update, 2 modulation, 3 record (w0 rows, w1 width,
// w3 offset), 4 flag.
void gatedResidualKernel(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[3]);
  const int64_t rows = w[0], width = w[1], offset = w[3];
  auto* residual = as<uint16_t>(p[0]);
  const auto* update = as<const uint16_t>(p[1]);
  const auto* gate = as<const uint16_t>(p[2]) + offset;
  int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
  for (int64_t r = 0; r < rows; ++r) bad |= gatedResidualRow(residual + r * width, update + r * width, gate, width);
  if (bad) raise(p[4]);
}

// Bindings: 0 source, 1 destination, 2 record (w0 rows, w1 columns, w2/w3 row strides, w4/w5
// first rows). No flag.
void copyRowsKernel(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[2]);
  const int64_t rows = w[0], columns = w[1], sourceStride = w[2], destinationStride = w[3], sourceRow = w[4],
                destinationRow = w[5];
  const auto* source = as<const uint16_t>(p[0]);
  auto* destination = as<uint16_t>(p[1]);
#pragma omp parallel for schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(destination + (destinationRow + r) * destinationStride, source + (sourceRow + r) * sourceStride,
                static_cast<size_t>(columns) * 2);
  }
}

// One row of heads (24 for the model): RMS norm of each query and key head (lanes summed as the kernel's 128
// lanes do), its 128 weights, then the rotation of pairs (2i, 2i + 1) by the row's angles.
__attribute__((target_clones("arch=x86-64-v4", "default"))) bool qkNormRoPERow(
    const uint16_t* source, const uint16_t* queryScale, const uint16_t* keyScale, const float* cosines,
    const float* sines, uint16_t* query, uint16_t* key, uint16_t* value, int64_t width) {
  const int64_t heads = width / kHead;
  int bad = 0;
  alignas(64) float lane[kHead];
  alignas(64) float normalised[kHead];
  for (int64_t part = 0; part < 2; ++part) {
    const uint16_t* weights = part == 0 ? queryScale : keyScale;
    uint16_t* target = part == 0 ? query : key;
    for (int64_t h = 0; h < heads; ++h) {
      const uint16_t* x = source + part * width + h * kHead;
#pragma omp simd
      for (int64_t d = 0; d < kHead; ++d) {
        const float v = widen(x[d]);
        lane[d] = v * v;
      }
      const float meanSquare = groupSum<kHead>(lane) / 128.0f;
      const float inverse = 1.0f / std::sqrt(meanSquare + kNormEpsilon);
#pragma omp simd
      for (int64_t d = 0; d < kHead; ++d) {
        const float n = widen(x[d]) * inverse;
        normalised[d] = n * widen(weights[d]);
      }
      uint16_t* out = target + h * kHead;
#pragma omp simd reduction(| : bad)
      for (int64_t i = 0; i < kHead / 2; ++i) {
        const float even = normalised[2 * i], odd = normalised[2 * i + 1];
        const float c = cosines[i], s = sines[i];
        const float first = even * c - odd * s;
        const float second = even * s + odd * c;
        bad |= !finite(first) | !finite(second);
        out[2 * i] = narrow(first);
        out[2 * i + 1] = narrow(second);
      }
    }
  }
  const uint16_t* v = source + 2 * width;
#pragma omp simd reduction(| : bad)
  for (int64_t c = 0; c < width; ++c) bad |= (v[c] & 0x7f80) == 0x7f80;
  std::memcpy(value, v, static_cast<size_t>(width) * 2);
  return bad != 0;
}

// Bindings: 0 qkv, 1 query scale, 2 key scale, 3 positions, 4 query, 5 key, 6 value,
// 7 record (w0 rows, w1 head width, w2 qkv stride, w5 row offset), 8 flag.
void qkNormRoPEKernel(std::span<char* const> p) {
  const auto* w = as<const uint32_t>(p[7]);
  // Word 3 is the model width: 24 heads for the model itself, fewer for a narrower one.
  const int64_t rows = w[0], stride = w[2], width = w[3], rowOffset = w[5];
  if (w[1] != kHead || width == 0 || width > kModelWidth || width % kHead != 0) return;
  const auto* qkv = as<const uint16_t>(p[0]);
  const auto* queryScale = as<const uint16_t>(p[1]);
  const auto* keyScale = as<const uint16_t>(p[2]);
  const auto* positions = as<const float>(p[3]);
  auto* query = as<uint16_t>(p[4]);
  auto* key = as<uint16_t>(p[5]);
  auto* value = as<uint16_t>(p[6]);
  // Pair i turns by position[i / 16] x theta^(-(i % 16) / 16), as the kernel computes it.
  float frequencies[16];
  for (int j = 0; j < 16; ++j) frequencies[j] = std::exp2(-static_cast<float>(j) / 16.0f * std::log2(kRopeTheta));
  int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t joint = rowOffset + r;
    const float* position = positions + joint * 4;
    float cosines[kHead / 2], sines[kHead / 2];
    for (int64_t i = 0; i < kHead / 2; ++i) {
      const float angle = position[i / 16] * frequencies[i % 16];
      cosines[i] = std::cos(angle);
      sines[i] = std::sin(angle);
    }
    bad |= qkNormRoPERow(qkv + r * stride, queryScale, keyScale, cosines, sines, query + joint * width,
                         key + joint * width, value + joint * width, width);
  }
  if (bad) raise(p[8]);
}

// Bindings: 0 output (256 values), 1 the timestep (float), 2 flag.
void timestepKernel(std::span<char* const> p) {
  auto* output = as<uint16_t>(p[0]);
  const float timestep = *as<const float>(p[1]);
  bool bad = false;
  for (int lane = 0; lane < 128; ++lane) {
    const float frequency = std::exp(-std::log(10000.0f) * static_cast<float>(lane) / 128.0f);
    const float argument = (timestep * 1000.0f) * frequency;
    const float c = std::cos(argument), s = std::sin(argument);
    bad = bad || !finite(c) || !finite(s);
    output[lane] = narrow(c);
    output[128 + lane] = narrow(s);
  }
  if (bad) raise(p[2]);
}

}  // namespace

void bindFluxKleinNativeKernels(const std::shared_ptr<mtl::Device>& device, int64_t keyBlock) {
  if (!device || !device->isCPU() || !device->supportsNativeKernels()) {
    throw mtl::Error::layer(mtl::ErrorCode::unsupported, "bindFluxKleinNativeKernels",
                            "native kernels need a CPU device that runs them");
  }
  for (const char* name : {"flux_klein_bf16_projection", "flux_klein_bf16_projection_64x128_4_g16"}) {
    device->bindNativeKernel(name, std::make_shared<BF16Projection>(name));
  }
  for (const char* name : {"flux_klein_w8a8_projection", "flux_klein_w8a8_projection_64x128_4_g16"}) {
    device->bindNativeKernel(name, std::make_shared<W8A8Projection>(name));
  }
  device->bindNativeKernel("flux_klein_joint_attention_staged8",
                           std::make_shared<JointAttention>("flux_klein_joint_attention_staged8", keyBlock));
  device->bindNativeKernel("flux_klein_rotate_quantize_rows", std::make_shared<HostKernel>(5, rotateQuantize));
  device->bindNativeKernel("flux_klein_modulated_norm", std::make_shared<HostKernel>(5, modulatedNorm));
  device->bindNativeKernel("flux_klein_silu", std::make_shared<HostKernel>(4, siluKernel));
  device->bindNativeKernel("flux_klein_swiglu", std::make_shared<HostKernel>(4, swigluKernel));
  device->bindNativeKernel("flux_klein_gated_residual", std::make_shared<HostKernel>(5, gatedResidualKernel));
  device->bindNativeKernel("flux_klein_copy_rows", std::make_shared<HostKernel>(3, copyRowsKernel));
  device->bindNativeKernel("flux_klein_qk_norm_rope", std::make_shared<HostKernel>(9, qkNormRoPEKernel));
  device->bindNativeKernel("flux_klein_timestep_embedding", std::make_shared<HostKernel>(3, timestepKernel));
}

void unbindFluxKleinNativeKernels(mtl::Device& device) {
  for (const auto& name : fluxNativeKernelNames()) device.bindNativeKernel(name, nullptr);
}

}  // namespace LumoraMetal
