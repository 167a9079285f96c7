#include "Platform/Metal/Normalization.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/PrimitiveSupport.h"

namespace mtl {

namespace {

constexpr size_t kKernelGroup = 64;  // LUMORA_NORM_GROUP in the kernel
constexpr int kLanes = 16;

NormalizationShape filled(NormalizationShape s) {
  if (s.inputRowStride == 0) s.inputRowStride = s.columns;
  if (s.outputRowStride == 0) s.outputRowStride = s.columns;
  return s;
}

// Loads `count` elements (f32 or bf16) as f32.
__attribute__((target_clones("arch=x86-64-v4", "default"))) void widen(const char* source, bool bf16, uint64_t count, float* target) {
  if (!bf16) {
    std::memcpy(target, source, count * 4);
    return;
  }
  const auto* values = reinterpret_cast<const uint16_t*>(source);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t bits = static_cast<uint32_t>(values[i]) << 16;
    std::memcpy(target + i, &bits, 4);
  }
}

// Sums kept in kLanes independent lanes, added in lane order at the end: the compiler
// vectorises the lanes without reassociating any one of them.
__attribute__((target_clones("arch=x86-64-v4", "default"))) float sum(const float* values, uint64_t count) {
  float lanes[kLanes] = {};
  uint64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] += values[i + l];
  }
  for (; i < count; ++i) lanes[i % kLanes] += values[i];
  float total = 0;
  for (float lane : lanes) total += lane;
  return total;
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) float squaredDeviations(const float* values, uint64_t count,
                                                                                   float mean) {
  float lanes[kLanes] = {};
  uint64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float d = values[i + l] - mean;
      lanes[l] += d * d;
    }
  }
  for (; i < count; ++i) {
    const float d = values[i] - mean;
    lanes[i % kLanes] += d * d;
  }
  float total = 0;
  for (float lane : lanes) total += lane;
  return total;
}

// target[c] = (values[c] - mean) x inverse x weight[c] + bias[c].
__attribute__((target_clones("arch=x86-64-v4", "default"))) void normalise(const float* values, uint64_t count,
                                                                           float mean, float inverse,
                                                                           const float* weight, const float* bias,
                                                                           float* target) {
  for (uint64_t c = 0; c < count; ++c) target[c] = (values[c] - mean) * inverse * weight[c] + bias[c];
}

// bf16 of `value` (nearest even; a NaN stays a quiet NaN) without a branch, so loops vectorise.
inline uint16_t narrowed(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
  const uint32_t quiet = (bits >> 16) | 0x40u;
  return static_cast<uint16_t>((bits & 0x7FFFFFFFu) > 0x7F800000u ? quiet : rounded);
}

__attribute__((target_clones("arch=x86-64-v4", "default"))) void narrow(const float* values, uint64_t count,
                                                                        uint16_t* target) {
  for (uint64_t c = 0; c < count; ++c) target[c] = narrowed(values[c]);
}

// normalise and narrow in one pass (no activation between them).
__attribute__((target_clones("arch=x86-64-v4", "default"))) void normaliseToBF16(const float* values, uint64_t count,
                                                                                 float mean, float inverse,
                                                                                 const float* weight,
                                                                                 const float* bias, uint16_t* target) {
  for (uint64_t c = 0; c < count; ++c) target[c] = narrowed((values[c] - mean) * inverse * weight[c] + bias[c]);
}

}  // namespace

const char* toString(NormalizationKind kind) {
  switch (kind) {
    case NormalizationKind::rms: return "rms";
    case NormalizationKind::layer: return "layer";
    case NormalizationKind::group: return "group";
  }
  return "unknown";
}

bool NormalizationShape::operator<(const NormalizationShape& o) const {
  auto key = [](const NormalizationShape& s) {
    return std::tuple(s.batch, s.rows, s.columns, s.groups, s.inputRowStride, s.outputRowStride, s.epsilon);
  };
  return key(*this) < key(o);
}

// One normalisation shape. Bindings: input, output, then weight and bias as the descriptor has
// them.
class Normalization::Plan final : public Primitive, public NativeRunner {
 public:
  Plan(const NormalizationDescriptor& d, const NormalizationShape& shape, std::shared_ptr<ComputePipelineState> pipeline)
      : d_(d), shape_(shape), pipeline_(std::move(pipeline)) {}

  std::string name() const override {
    return std::string(toString(d_.kind)) + "_norm_" + (d_.elementType == MatrixElementType::bfloat16 ? "bf16" : "f32");
  }
  std::string runnerName() const override { return "Normalization"; }
  std::string detail() const override {
    return std::to_string(shape_.batch) + "x" + std::to_string(shape_.rows) + "x" + std::to_string(shape_.columns) + " g" +
           std::to_string(shape_.groups);
  }

  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override {
    if (!pipeline_) {
      enqueueNative(queue, *this, bindings, status, nullptr, event);
      return;
    }
    const NormalizationShape& s = shape_;
    const int weightIndex = d_.hasWeight ? 2 : -1, biasIndex = d_.hasBias ? (d_.hasWeight ? 3 : 2) : -1;
    cl_kernel kernel = pipeline_->kernel();
    std::lock_guard lock(pipeline_->enqueueLock());
    cl_uint argument = 0;
    argument = setBindingArguments(kernel, argument, bindings[0]);
    argument = setBindingArguments(kernel, argument, bindings[1]);
    // Absent parameters are bound to the input; the flags keep the kernel from reading them.
    argument = setBindingArguments(kernel, argument, weightIndex >= 0 ? bindings[weightIndex] : bindings[0]);
    argument = setBindingArguments(kernel, argument, biasIndex >= 0 ? bindings[biasIndex] : bindings[0]);
    const cl_uint kind = static_cast<cl_uint>(d_.kind);
    const cl_uint flags = (d_.hasWeight ? 1u : 0u) | (d_.hasBias ? 2u : 0u) |
                          (d_.parameterType == MatrixElementType::bfloat16 ? 4u : 0u) |
                          (static_cast<cl_uint>(d_.activation) << 3);
    cl_uint values[7] = {static_cast<cl_uint>(s.rows),           static_cast<cl_uint>(s.columns),
                         static_cast<cl_uint>(s.groups),         static_cast<cl_uint>(s.inputRowStride),
                         static_cast<cl_uint>(s.outputRowStride), kind,
                         flags};
    for (cl_uint value : values) opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
    cl_float epsilon = s.epsilon;
    opencl::check(clSetKernelArg(kernel, argument++, sizeof epsilon, &epsilon), "clSetKernelArg");
    const uint64_t units = d_.kind == NormalizationKind::group ? s.batch * s.groups : s.batch * s.rows * s.groups;
    size_t global = units * kKernelGroup, local = kKernelGroup;
    opencl::check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, event),
                  "clEnqueueNDRangeKernel");
  }

  void runNative(std::span<char* const> pointers, const void*) const override {
    if (d_.kind == NormalizationKind::group) {
      runGroups(pointers);
    } else {
      runRows(pointers);
    }
  }

 private:
  // Weight and bias as f32 (1 and 0 when absent), widened once per run.
  struct Parameters {
    std::vector<float> weight, bias;
  };

  Parameters parameters(std::span<char* const> pointers) const {
    const uint64_t count = d_.kind == NormalizationKind::group ? shape_.columns : shape_.columns / shape_.groups;
    const bool bf16 = d_.parameterType == MatrixElementType::bfloat16;
    Parameters p{std::vector<float>(count, 1.0f), std::vector<float>(count, 0.0f)};
    if (d_.hasWeight) widen(pointers[2], bf16, count, p.weight.data());
    if (d_.hasBias) widen(pointers[d_.hasWeight ? 3 : 2], bf16, count, p.bias.data());
    return p;
  }

  // Writes the normalised, activated values of one row's group; `first` is the group's first
  // parameter, `scratch` holds `count` floats.
  void store(const float* values, uint64_t count, float mean, float inverse, const Parameters& p, uint64_t first,
             float* scratch, char* target) const {
    if (d_.activation == MatrixActivation::none && d_.elementType == MatrixElementType::bfloat16) {
      normaliseToBF16(values, count, mean, inverse, p.weight.data() + first, p.bias.data() + first,
                      reinterpret_cast<uint16_t*>(target));
      return;
    }
    normalise(values, count, mean, inverse, p.weight.data() + first, p.bias.data() + first, scratch);
    if (d_.activation != MatrixActivation::none) {
      for (uint64_t c = 0; c < count; ++c) scratch[c] = applyActivation(scratch[c], d_.activation);
    }
    if (d_.elementType == MatrixElementType::bfloat16) {
      narrow(scratch, count, reinterpret_cast<uint16_t*>(target));
    } else {
      std::memcpy(target, scratch, count * 4);
    }
  }

  // rms and layer: every (row, group) on its own.
  void runRows(std::span<char* const> pointers) const {
    const NormalizationShape& s = shape_;
    const uint64_t width = s.columns / s.groups, size = elementSize(d_.elementType);
    const bool bf16 = d_.elementType == MatrixElementType::bfloat16, centred = d_.kind == NormalizationKind::layer;
    const Parameters p = parameters(pointers);
    const char* input = pointers[0];
    char* output = pointers[1];
    const int64_t units = static_cast<int64_t>(s.batch * s.rows * s.groups);
#pragma omp parallel
    {
      std::vector<float> values(width), scratch(width);
      // Dynamic chunks: a core slowed by other work holds up nothing.
#pragma omp for schedule(dynamic, 16)
      for (int64_t unit = 0; unit < units; ++unit) {
        const uint64_t row = static_cast<uint64_t>(unit) / s.groups, g = static_cast<uint64_t>(unit) % s.groups;
        widen(input + (row * s.inputRowStride + g * width) * size, bf16, width, values.data());
        const float mean = centred ? sum(values.data(), width) / static_cast<float>(width) : 0.0f;
        const float variance = squaredDeviations(values.data(), width, mean) / static_cast<float>(width);
        const float inverse = 1.0f / std::sqrt(variance + s.epsilon);
        store(values.data(), width, mean, inverse, p, 0, scratch.data(),
              output + (row * s.outputRowStride + g * width) * size);
      }
    }
  }

  // group: the statistics of every (image, group) over all of the image's rows, in three passes
  // (sums, squared deviations, the result). Each thread sums its rows in f64 per statistic,
  // and the threads' sums are added in thread order.
  void runGroups(std::span<char* const> pointers) const {
    const NormalizationShape& s = shape_;
    const uint64_t width = s.columns / s.groups, size = elementSize(d_.elementType);
    const bool bf16 = d_.elementType == MatrixElementType::bfloat16;
    const Parameters p = parameters(pointers);
    const char* input = pointers[0];
    char* output = pointers[1];
    const uint64_t statistics = s.batch * s.groups;
    const int64_t rows = static_cast<int64_t>(s.batch * s.rows);
    const double count = static_cast<double>(s.rows * width);
    std::vector<float> means(statistics), inverses(statistics);
    const int threads = omp_get_max_threads();
    std::vector<double> partial(static_cast<size_t>(threads) * statistics);
    for (int pass = 0; pass < 2; ++pass) {
      std::fill(partial.begin(), partial.end(), 0.0);
#pragma omp parallel num_threads(threads)
      {
        std::vector<float> values(s.columns);
        double* own = partial.data() + static_cast<size_t>(omp_get_thread_num()) * statistics;
#pragma omp for schedule(static)
        for (int64_t row = 0; row < rows; ++row) {
          const uint64_t b = static_cast<uint64_t>(row) / s.rows;
          widen(input + static_cast<uint64_t>(row) * s.inputRowStride * size, bf16, s.columns, values.data());
          for (uint64_t g = 0; g < s.groups; ++g) {
            const float* group = values.data() + g * width;
            own[b * s.groups + g] += pass == 0 ? sum(group, width) : squaredDeviations(group, width, means[b * s.groups + g]);
          }
        }
      }
      for (uint64_t i = 0; i < statistics; ++i) {
        double total = 0;
        for (int t = 0; t < threads; ++t) total += partial[static_cast<size_t>(t) * statistics + i];
        if (pass == 0) {
          means[i] = static_cast<float>(total / count);
        } else {
          inverses[i] = static_cast<float>(1.0 / std::sqrt(total / count + static_cast<double>(s.epsilon)));
        }
      }
    }
#pragma omp parallel
    {
      std::vector<float> values(s.columns), scratch(s.columns);
#pragma omp for schedule(dynamic, 16)
      for (int64_t row = 0; row < rows; ++row) {
        const uint64_t b = static_cast<uint64_t>(row) / s.rows;
        widen(input + static_cast<uint64_t>(row) * s.inputRowStride * size, bf16, s.columns, values.data());
        char* target = output + static_cast<uint64_t>(row) * s.outputRowStride * size;
        for (uint64_t g = 0; g < s.groups; ++g) {
          const uint64_t statistic = b * s.groups + g;
          store(values.data() + g * width, width, means[statistic], inverses[statistic], p, g * width, scratch.data(),
                target + g * width * size);
        }
      }
    }
  }

  NormalizationDescriptor d_;
  NormalizationShape shape_;
  std::shared_ptr<ComputePipelineState> pipeline_;
};

Normalization::Normalization(std::shared_ptr<Device> device, const NormalizationDescriptor& descriptor)
    : device_(std::move(device)), descriptor_(descriptor) {}

Normalization::~Normalization() = default;

std::shared_ptr<Normalization> Normalization::make(std::shared_ptr<Device> device, const NormalizationDescriptor& d) {
  const char* call = "Normalization::make";
  if (!device) throw Error::layer(ErrorCode::invalidArgument, call, "no device");
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  using T = MatrixElementType;
  if (d.elementType != T::float32 && d.elementType != T::bfloat16) refuse("values are f32 or bf16");
  if (d.parameterType != T::float32 && d.parameterType != T::bfloat16) refuse("weight and bias are f32 or bf16");
  if (d.kind == NormalizationKind::rms && d.hasBias) refuse("an rms normalisation takes no bias");
  bool nativeCapable = device->isCPU() && device->supportsNativeKernels();
  bool native = d.implementation == PrimitiveImplementation::native ||
                (d.implementation == PrimitiveImplementation::automatic && nativeCapable);
  if (native && !nativeCapable) {
    throw Error::layer(ErrorCode::unsupported, call, "native primitives need a CPU device that runs native kernels");
  }
  std::shared_ptr<Normalization> normalization(new Normalization(device, d));
  normalization->native_ = native;
  if (!native) {
    std::string function =
        std::string("lumora_normalization_") + (d.elementType == T::bfloat16 ? "bf16" : "f32");
    ComputePipelineDescriptor pipeline;
    pipeline.label = "mtl." + function;
    pipeline.function = {function, primitiveLibrary(device)};
    pipeline.requiredThreadsPerThreadgroup = {static_cast<int64_t>(kKernelGroup), 1, 1};
    normalization->pipeline_ = device->makeCompiler({"mtl.primitives", nullptr})->makeComputePipelineState(pipeline);
  }
  return normalization;
}

PrimitiveInvocation Normalization::invocation(const NormalizationShape& requested, NormalizationOperands operands) const {
  const char* call = "Normalization::encode";
  const auto& d = descriptor_;
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  if (requested.batch == 0 || requested.rows == 0 || requested.columns == 0 || requested.groups == 0) {
    refuse("batch, rows, columns and groups must be at least 1");
  }
  if (requested.columns % requested.groups != 0) refuse("the columns do not split into equal groups");
  if (!std::isfinite(requested.epsilon) || requested.epsilon < 0) refuse("epsilon must be finite and not below 0");
  NormalizationShape s = filled(requested);
  if (s.inputRowStride < s.columns || s.outputRowStride < s.columns) refuse("a row stride is shorter than its row");
  if (!native_) {
    const uint64_t units = d.kind == NormalizationKind::group ? s.batch * s.groups : s.batch * s.rows * s.groups;
    for (uint64_t value : {s.rows, s.columns, s.inputRowStride, s.outputRowStride, units * kKernelGroup}) {
      if (value > UINT32_MAX) throw Error::layer(ErrorCode::unsupported, call, "the kernel takes sizes below 2^32");
    }
  }
  if (d.hasWeight != operands.weight.has_value()) {
    refuse(d.hasWeight ? "the normalisation needs a weight" : "the normalisation takes no weight");
  }
  if (d.hasBias != operands.bias.has_value()) {
    refuse(d.hasBias ? "the normalisation needs a bias" : "the normalisation takes no bias");
  }
  const uint64_t size = elementSize(d.elementType);
  auto elements = [&](uint64_t stride) { return (s.batch * s.rows - 1) * stride + s.columns; };
  checkOperand(*device_, call, operands.input, "input", elements(s.inputRowStride), size);
  checkOperand(*device_, call, operands.output, "output", elements(s.outputRowStride), size);
  if (operands.output.buffer->isReadOnly()) refuse("the output is a read-only buffer");
  const uint64_t parameterCount = d.kind == NormalizationKind::group ? s.columns : s.columns / s.groups;
  std::vector<BufferBinding> bindings{operands.input, operands.output};
  if (operands.weight) {
    checkOperand(*device_, call, *operands.weight, "weight", parameterCount, elementSize(d.parameterType));
    bindings.push_back(*operands.weight);
  }
  if (operands.bias) {
    checkOperand(*device_, call, *operands.bias, "bias", parameterCount, elementSize(d.parameterType));
    bindings.push_back(*operands.bias);
  }
  std::shared_ptr<const Plan> plan;
  {
    std::lock_guard lock(plansLock_);
    auto& entry = plans_[s];
    if (!entry) entry = std::make_shared<Plan>(d, s, pipeline_);
    plan = entry;
  }
  return PrimitiveInvocation{std::move(plan), std::move(bindings)};
}

void Normalization::encode(ComputeCommandEncoder& encoder, const NormalizationShape& shape,
                           NormalizationOperands operands) const {
  encoder.encodePrimitive(invocation(shape, std::move(operands)));
}

}  // namespace mtl
