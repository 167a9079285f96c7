#include "Platform/Metal/MatrixMultiplication.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/KernelSources.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/PackedWeights.h"
#include "Platform/Metal/PrimitiveSupport.h"

namespace mtl {

namespace {

constexpr const char* kName = "MatrixMultiplication";
constexpr int64_t kGroupWidth = 8;  // work-items per work-group side; each computes 4 x 4
constexpr int64_t kBlock = 4;

using dt = dnnl::memory::data_type;
using Dim = dnnl::memory::dim;

dt dnnlType(MatrixElementType type) {
  switch (type) {
    case MatrixElementType::float32: return dt::f32;
    case MatrixElementType::bfloat16: return dt::bf16;
    case MatrixElementType::int8: return dt::s8;
    case MatrixElementType::int32: return dt::s32;
  }
  return dt::undef;
}

const char* shortName(MatrixElementType type) {
  switch (type) {
    case MatrixElementType::float32: return "f32";
    case MatrixElementType::bfloat16: return "bf16";
    case MatrixElementType::int8: return "s8";
    case MatrixElementType::int32: return "s32";
  }
  return "?";
}

// The shape with every default stride filled in.
MatrixShape filled(MatrixShape s) {
  if (s.leftRowStride == 0) s.leftRowStride = s.interiorColumns;
  if (s.rightRowStride == 0) s.rightRowStride = s.interiorColumns;
  if (s.resultRowStride == 0) s.resultRowStride = s.columns;
  if (!s.leftBatchStride) s.leftBatchStride = s.rows * s.leftRowStride;
  if (!s.rightBatchStride) s.rightBatchStride = s.columns * s.rightRowStride;
  if (!s.resultBatchStride) s.resultBatchStride = s.rows * s.resultRowStride;
  return s;
}

// Elements spanned by `batch` matrices of `rows` rows of `columns` at the strides given.
uint64_t span(uint64_t batch, uint64_t batchStride, uint64_t rows, uint64_t rowStride, uint64_t columns) {
  return (batch - 1) * batchStride + (rows - 1) * rowStride + columns;
}

}  // namespace

const char* toString(MatrixElementType type) {
  switch (type) {
    case MatrixElementType::float32: return "float32";
    case MatrixElementType::bfloat16: return "bfloat16";
    case MatrixElementType::int8: return "int8";
    case MatrixElementType::int32: return "int32";
  }
  return "unknown";
}

uint64_t elementSize(MatrixElementType type) {
  switch (type) {
    case MatrixElementType::float32: return 4;
    case MatrixElementType::bfloat16: return 2;
    case MatrixElementType::int8: return 1;
    case MatrixElementType::int32: return 4;
  }
  return 1;
}

bool MatrixShape::operator<(const MatrixShape& o) const {
  auto key = [](const MatrixShape& s) {
    return std::tuple(s.rows, s.columns, s.interiorColumns, s.batch, s.leftRowStride, s.rightRowStride,
                      s.resultRowStride, s.leftBatchStride, s.rightBatchStride, s.resultBatchStride);
  };
  return key(*this) < key(o);
}

// One product shape, ready to enqueue: oneDNN primitives on the native path, the kernel's
// arguments otherwise. Bindings: A, B, C, then bias, residual, row scales, column scales as the
// descriptor has them.
class MatrixMultiplication::Plan final : public Primitive, public NativeRunner {
 public:
  Plan(const MatrixMultiplicationDescriptor& d, const MatrixShape& shape, bool native,
       std::shared_ptr<ComputePipelineState> pipeline, bool residualIsResult)
      : d_(d), shape_(shape), pipeline_(std::move(pipeline)), residualIsResult_(residualIsResult) {
    int index = 3;
    if (d.hasBias) biasIndex_ = index++;
    if (d.hasResidual) residualIndex_ = index++;
    if (d.hasRowScales) rowScalesIndex_ = index++;
    if (d.hasColumnScales) columnScalesIndex_ = index++;
    if (native) prepareNative();
  }

  std::string name() const override {
    return std::string("matmul_") + shortName(d_.leftType) + "_" + shortName(d_.weightType) + "_" +
           shortName(d_.resultType);
  }
  std::string runnerName() const override { return kName; }
  std::string detail() const override {
    std::string text = std::to_string(shape_.rows) + "x" + std::to_string(shape_.columns) + "x" +
                       std::to_string(shape_.interiorColumns);
    if (shape_.batch > 1) {
      text += 'x';
      text += std::to_string(shape_.batch);
    }
    return text;
  }
  const MatrixShape& shape() const { return shape_; }

  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override {
    if (native_) {
      const PackedWeights* packed = nullptr;
      if (d_.constantWeights) {
        packed = packedWeights(bindings[1].buffer, bindings[1].offset, native_->plainWeights, native_->weights).get();
      }
      enqueueNative(queue, *this, bindings, status, packed, event);
      return;
    }
    enqueueKernel(queue, bindings, event);
  }

  void runNative(std::span<char* const> pointers, const void* context) const override;

 private:
  struct Native {
    dnnl::memory::desc left;         // A as stored
    dnnl::memory::desc leftRounded;  // A as bf16 when f32 activations meet bf16 weights
    dnnl::memory::desc plainWeights;
    dnnl::memory::desc weights;      // what the product reads (packed when constant)
    dnnl::memory::desc bias;
    dnnl::memory::desc result;       // what the product writes
    dnnl::memory::desc residual;
    dnnl::matmul product;
    std::optional<dnnl::reorder> roundLeft;
    // The product writes int32 scratch and the epilogue runs here, in a second pass: only when
    // the library would run the fused int8 epilogue on its slow reference code.
    bool ownEpilogue = false;
    int residualPostOp = -1;
    // Binary post-ops that read an operand (scales, the int8 bias): post-op index, binding
    // index, and the operand's layout as the post-op reads it.
    struct OperandPostOp {
      int postOp;
      int binding;
      dnnl::memory::desc layout;
    };
    std::vector<OperandPostOp> operandPostOps;
  };

  // Makes the library's product for `state` (with the int8 scales and bias as fused post-ops
  // unless state.ownEpilogue); returns its implementation's name.
  std::string makeProduct(Native& state, bool roundLeft) const;

  void prepareNative();
  void enqueueKernel(cl_command_queue queue, std::span<const BufferBinding> bindings, cl_event* event) const;

  MatrixMultiplicationDescriptor d_;
  MatrixShape shape_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  std::unique_ptr<Native> native_;
  // The residual is C itself: the native product accumulates into C (a sum post-op) instead
  // of reading C as a second input while it writes it.
  bool residualIsResult_ = false;
  int biasIndex_ = -1;
  int residualIndex_ = -1;
  int rowScalesIndex_ = -1;
  int columnScalesIndex_ = -1;
  // Kept with the plan so a thread-local cache never outlives it.
  mutable std::vector<uint16_t> rounded_;
  mutable std::vector<int32_t> raw_;
};

void MatrixMultiplication::Plan::prepareNative() {
  const MatrixShape& s = shape_;
  auto state = std::make_unique<Native>();
  const bool batched = s.batch > 1;
  Dim B = static_cast<Dim>(s.batch), M = static_cast<Dim>(s.rows), N = static_cast<Dim>(s.columns),
      K = static_cast<Dim>(s.interiorColumns);
  auto desc = [&](Dim rows, Dim columns, dt type, Dim batchStride, Dim rowStride, Dim columnStride,
                  Dim batchCount) {
    if (!batched) return dnnl::memory::desc({rows, columns}, type, {rowStride, columnStride});
    return dnnl::memory::desc({batchCount, rows, columns}, type, {batchStride, rowStride, columnStride});
  };
  bool roundLeft = d_.leftType == MatrixElementType::float32 && d_.weightType == MatrixElementType::bfloat16;
  state->left = desc(M, K, dnnlType(d_.leftType), static_cast<Dim>(*s.leftBatchStride),
                     static_cast<Dim>(s.leftRowStride), 1, B);
  if (roundLeft) state->leftRounded = desc(M, K, dt::bf16, M * K, K, 1, B);
  // B^T as a K x N matrix over B's rows: element (k, n) at n * ldb + k. A batch stride of 0 is
  // one weight matrix broadcast over the batch.
  Dim weightBatches = *s.rightBatchStride == 0 ? 1 : B;
  state->plainWeights = desc(K, N, dnnlType(d_.weightType), static_cast<Dim>(*s.rightBatchStride), 1,
                             static_cast<Dim>(s.rightRowStride), weightBatches);
  if (d_.constantWeights) {
    dnnl::memory::dims dims = batched ? dnnl::memory::dims{weightBatches, K, N} : dnnl::memory::dims{K, N};
    state->weights = dnnl::memory::desc(dims, dnnlType(d_.weightType), dnnl::memory::format_tag::any);
  } else {
    state->weights = state->plainWeights;
  }
  // oneDNN 2.6 runs int8 products with scales given at run time on its slow reference code,
  // but its fast int8 kernels take per-column and per-row multipliers as binary post-ops. So
  // the scales, then the bias, are post-ops after the int32 sum, in the documented order. Row
  // scales are a {1, M, 1} operand, which the fast kernels broadcast only over a 3-D product:
  // such products are made as a batch of one.
  const bool integer = d_.weightType == MatrixElementType::int8 && d_.resultType != MatrixElementType::int32;
  const bool threeD = batched || (integer && d_.hasRowScales);
  if (threeD && !batched) {
    state->left = dnnl::memory::desc({1, M, K}, dnnlType(d_.leftType), {M * static_cast<Dim>(s.leftRowStride),
                                                                        static_cast<Dim>(s.leftRowStride), 1});
    state->plainWeights = dnnl::memory::desc({1, K, N}, dnnlType(d_.weightType),
                                             {N * static_cast<Dim>(s.rightRowStride), 1, static_cast<Dim>(s.rightRowStride)});
    state->weights = d_.constantWeights ? dnnl::memory::desc({1, K, N}, dnnlType(d_.weightType), dnnl::memory::format_tag::any)
                                        : state->plainWeights;
  }
  state->bias = threeD ? dnnl::memory::desc({1, 1, N}, dt::f32, {N, N, 1}) : dnnl::memory::desc({1, N}, dt::f32, {N, 1});
  dt resultType = dnnlType(d_.resultType);
  auto resultLayout = desc(M, N, resultType, static_cast<Dim>(*s.resultBatchStride), static_cast<Dim>(s.resultRowStride),
                           1, B);
  if (threeD && !batched) {
    resultLayout = dnnl::memory::desc({1, M, N}, resultType, {M * static_cast<Dim>(s.resultRowStride),
                                                              static_cast<Dim>(s.resultRowStride), 1});
  }
  state->residual = resultLayout;
  state->result = resultLayout;
  try {
    const dnnl::memory::desc requestedWeights = state->weights;
    std::string implementation = makeProduct(*state, roundLeft);
    if (integer && implementation.find("ref") != std::string::npos) {
      // No fast kernel for this fused product: sum into int32 and run the epilogue here.
      state->ownEpilogue = true;
      state->operandPostOps.clear();
      state->residualPostOp = -1;
      state->weights = requestedWeights;
      state->result = desc(M, N, dt::s32, M * N, N, 1, B);
      if (threeD && !batched) state->result = dnnl::memory::desc({1, M, N}, dt::s32, {M * N, N, 1});
      makeProduct(*state, roundLeft);
    }
    if (roundLeft) {
      state->roundLeft = dnnl::reorder(dnnl::reorder::primitive_desc(cpuEngine(), state->left, cpuEngine(), state->leftRounded));
    }
  } catch (const dnnl::error& error) {
    throw Error::layer(ErrorCode::unsupported, "MatrixMultiplication::encode",
                       std::string("oneDNN refused the product ") + detail() + ": " + error.what());
  }
  native_ = std::move(state);
}

std::string MatrixMultiplication::Plan::makeProduct(Native& state, bool roundLeft) const {
  const Dim M = static_cast<Dim>(shape_.rows);
  const bool integer = d_.weightType == MatrixElementType::int8;
  dnnl::primitive_attr attributes;
  dnnl::post_ops postOps;
  int postOpCount = 0;
  if (!state.ownEpilogue) {
    auto operandPostOp = [&](dnnl::algorithm algorithm, const dnnl::memory::desc& layout, int binding) {
      postOps.append_binary(algorithm, layout);
      state.operandPostOps.push_back({postOpCount++, binding, layout});
    };
    if (columnScalesIndex_ >= 0) {
      operandPostOp(dnnl::algorithm::binary_mul, state.bias, columnScalesIndex_);
    }
    if (rowScalesIndex_ >= 0) {
      operandPostOp(dnnl::algorithm::binary_mul, dnnl::memory::desc({1, M, 1}, dt::f32, {M, 1, 1}), rowScalesIndex_);
    }
    // An int8 product's own bias would be added before the scales.
    if (integer && biasIndex_ >= 0) operandPostOp(dnnl::algorithm::binary_add, state.bias, biasIndex_);
    if (d_.activation == MatrixActivation::geluTanh) {
      postOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_tanh, 0.0f, 0.0f);
      ++postOpCount;
    } else if (d_.activation == MatrixActivation::silu) {
      postOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
      ++postOpCount;
    }
    if (d_.scale != 1.0f) {
      postOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, d_.scale, 0.0f);
      ++postOpCount;
    }
    if (d_.hasResidual && residualIsResult_) {
      postOps.append_sum(1.0f);
      ++postOpCount;
    } else if (d_.hasResidual) {
      postOps.append_binary(dnnl::algorithm::binary_add, state.residual);
      state.residualPostOp = postOpCount++;
    }
    attributes.set_post_ops(postOps);
  }
  const auto& source = roundLeft ? state.leftRounded : state.left;
  bool fusedBias = d_.hasBias && !integer;
  auto productDescriptor = fusedBias ? dnnl::matmul::desc(source, state.weights, state.bias, state.result)
                                     : dnnl::matmul::desc(source, state.weights, state.result);
  dnnl::matmul::primitive_desc primitive(productDescriptor, attributes, cpuEngine());
  if (d_.constantWeights) state.weights = primitive.weights_desc();
  state.product = dnnl::matmul(primitive);
  return primitive.impl_info_str();
}

void MatrixMultiplication::Plan::runNative(std::span<char* const> pointers, const void* context) const {
  const Native& native = *native_;
  const MatrixShape& s = shape_;
  dnnl::engine& engine = cpuEngine();
  dnnl::stream stream(engine);
  std::unordered_map<int, dnnl::memory> args;
  // Scratch matrices of the primitive thread, the only thread that runs this plan.
  std::vector<uint16_t>& rounded = rounded_;
  std::vector<int32_t>& raw = raw_;
  if (native.roundLeft) {
    size_t needed = native.leftRounded.get_size() / sizeof(uint16_t);
    if (rounded.size() < needed) rounded.resize(needed);
    dnnl::memory from(native.left, engine, pointers[0]);
    dnnl::memory to(native.leftRounded, engine, rounded.data());
    native.roundLeft->execute(stream, from, to);
    args.emplace(DNNL_ARG_SRC, to);
  } else {
    args.emplace(DNNL_ARG_SRC, dnnl::memory(native.left, engine, pointers[0]));
  }
  if (context != nullptr) {
    auto* packed = const_cast<PackedWeights*>(static_cast<const PackedWeights*>(context));
    args.emplace(DNNL_ARG_WEIGHTS, packed->prepare(pointers[1]));
  } else {
    args.emplace(DNNL_ARG_WEIGHTS, dnnl::memory(native.weights, engine, pointers[1]));
  }
  if (native.ownEpilogue) {
    size_t needed = native.result.get_size() / sizeof(int32_t);
    if (raw.size() < needed) raw.resize(needed);
    args.emplace(DNNL_ARG_DST, dnnl::memory(native.result, engine, raw.data()));
  } else {
    args.emplace(DNNL_ARG_DST, dnnl::memory(native.result, engine, pointers[2]));
    if (biasIndex_ >= 0 && d_.weightType != MatrixElementType::int8) {
      args.emplace(DNNL_ARG_BIAS, dnnl::memory(native.bias, engine, pointers[biasIndex_]));
    }
    for (const auto& operand : native.operandPostOps) {
      args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(operand.postOp) | DNNL_ARG_SRC_1,
                   dnnl::memory(operand.layout, engine, pointers[operand.binding]));
    }
    if (native.residualPostOp >= 0) {
      args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(native.residualPostOp) | DNNL_ARG_SRC_1,
                   dnnl::memory(native.residual, engine, pointers[residualIndex_]));
    }
  }
  native.product.execute(stream, args);
  stream.wait();
  if (!native.ownEpilogue) return;

  // The int8 epilogue, in the documented order.
  const float* rowScales = rowScalesIndex_ >= 0 ? reinterpret_cast<const float*>(pointers[rowScalesIndex_]) : nullptr;
  const float* columnScales =
      columnScalesIndex_ >= 0 ? reinterpret_cast<const float*>(pointers[columnScalesIndex_]) : nullptr;
  const float* bias = biasIndex_ >= 0 ? reinterpret_cast<const float*>(pointers[biasIndex_]) : nullptr;
  EpilogueTarget target{pointers[2], d_.resultType == MatrixElementType::bfloat16,
                        residualIndex_ >= 0 ? pointers[residualIndex_] : nullptr};
  const int64_t rows = static_cast<int64_t>(s.batch * s.rows);
  const uint64_t columns = s.columns;
  // The scratch is this thread's: OpenMP's threads reach it through a plain pointer.
  const int32_t* products = raw.data();
  const MatrixActivation activation = d_.activation;
  const float scale = d_.scale;
#pragma omp parallel for schedule(static)
  for (int64_t index = 0; index < rows; ++index) {
    const uint64_t b = static_cast<uint64_t>(index) / s.rows, m = static_cast<uint64_t>(index) % s.rows;
    const int32_t* source = products + static_cast<uint64_t>(index) * columns;
    const uint64_t rowOffset = b * *s.resultBatchStride + m * s.resultRowStride;
    const float rowScale = rowScales ? rowScales[m] : 1.0f;
    for (uint64_t n = 0; n < columns; ++n) {
      float v = static_cast<float>(source[n]) * rowScale * (columnScales ? columnScales[n] : 1.0f) +
                (bias ? bias[n] : 0.0f);
      target.store(rowOffset + n, applyActivation(v, activation) * scale);
    }
  }
}

void MatrixMultiplication::Plan::enqueueKernel(cl_command_queue queue, std::span<const BufferBinding> bindings,
                                               cl_event* event) const {
  const MatrixShape& s = shape_;
  cl_kernel kernel = pipeline_->kernel();
  std::lock_guard lock(pipeline_->enqueueLock());
  cl_uint argument = 0;
  argument = setBindingArguments(kernel, argument, bindings[0]);
  argument = setBindingArguments(kernel, argument, bindings[1]);
  // Absent operands are bound to C; the flags keep the kernel from reading them.
  argument = setBindingArguments(kernel, argument, biasIndex_ >= 0 ? bindings[biasIndex_] : bindings[2]);
  argument = setBindingArguments(kernel, argument, residualIndex_ >= 0 ? bindings[residualIndex_] : bindings[2]);
  argument = setBindingArguments(kernel, argument, bindings[2]);
  cl_uint sizes[6] = {static_cast<cl_uint>(s.rows),          static_cast<cl_uint>(s.columns),
                      static_cast<cl_uint>(s.interiorColumns), static_cast<cl_uint>(s.leftRowStride),
                      static_cast<cl_uint>(s.rightRowStride),  static_cast<cl_uint>(s.resultRowStride)};
  for (cl_uint value : sizes) opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
  cl_ulong batchStrides[3] = {*s.leftBatchStride, *s.rightBatchStride, *s.resultBatchStride};
  for (cl_ulong value : batchStrides) {
    opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
  }
  cl_uint flags = (biasIndex_ >= 0 ? 1u : 0u) | (residualIndex_ >= 0 ? 2u : 0u) |
                  (static_cast<cl_uint>(d_.activation) << 2);
  opencl::check(clSetKernelArg(kernel, argument++, sizeof flags, &flags), "clSetKernelArg");
  cl_float scale = d_.scale;
  opencl::check(clSetKernelArg(kernel, argument++, sizeof scale, &scale), "clSetKernelArg");
  auto groups = [](uint64_t extent) {
    uint64_t items = (extent + kBlock - 1) / kBlock;
    return (items + kGroupWidth - 1) / kGroupWidth * kGroupWidth;
  };
  size_t global[3] = {groups(s.columns), groups(s.rows), s.batch};
  size_t local[3] = {kGroupWidth, kGroupWidth, 1};
  opencl::check(clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, event),
                "clEnqueueNDRangeKernel");
}

MatrixMultiplication::MatrixMultiplication(std::shared_ptr<Device> device, const MatrixMultiplicationDescriptor& descriptor)
    : device_(std::move(device)), descriptor_(descriptor) {}

MatrixMultiplication::~MatrixMultiplication() = default;

std::shared_ptr<MatrixMultiplication> MatrixMultiplication::make(std::shared_ptr<Device> device,
                                                                 const MatrixMultiplicationDescriptor& requested) {
  const char* call = "MatrixMultiplication::make";
  if (!device) throw Error::layer(ErrorCode::invalidArgument, call, "no device");
  MatrixMultiplicationDescriptor d = requested;
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  bool fixedShape = d.rows != 0 || d.columns != 0 || d.interiorColumns != 0;
  if (fixedShape) {
    if (d.rows == 0 || d.columns == 0 || d.interiorColumns == 0) refuse("M, N and K must be at least 1");
    if (d.leftRowStride == 0) d.leftRowStride = d.interiorColumns;
    if (d.rightRowStride == 0) d.rightRowStride = d.interiorColumns;
    if (d.resultRowStride == 0) d.resultRowStride = d.columns;
    if (d.leftRowStride < d.interiorColumns || d.rightRowStride < d.interiorColumns || d.resultRowStride < d.columns) {
      refuse("a row stride is shorter than its row");
    }
  }
  using T = MatrixElementType;
  bool integer = d.weightType == T::int8;
  if (integer != (d.leftType == T::int8)) refuse("int8 weights and int8 activations go together");
  if (d.weightType == T::int32 || d.leftType == T::int32) refuse("int32 is a result type only");
  if (d.weightType == T::float32 && d.leftType != T::float32) refuse("f32 weights need f32 activations");
  if (d.resultType == T::int8) refuse("int8 is not a result type");
  if (d.resultType == T::int32 && !integer) refuse("an int32 result needs an int8 product");
  bool epilogue = d.hasBias || d.hasResidual || d.activation != MatrixActivation::none || d.scale != 1.0f ||
                  d.hasRowScales || d.hasColumnScales;
  if (d.resultType == T::int32 && epilogue) refuse("an int32 result takes no epilogue or scales");
  if ((d.hasRowScales || d.hasColumnScales) && !integer) refuse("row and column scales belong to int8 products");
  if (!std::isfinite(d.scale)) refuse("the scale must be finite");

  bool nativeCapable = device->isCPU() && device->supportsNativeKernels();
  bool native = d.implementation == PrimitiveImplementation::native ||
                (d.implementation == PrimitiveImplementation::automatic && nativeCapable);
  if (native && !nativeCapable) {
    throw Error::layer(ErrorCode::unsupported, call, "native primitives need a CPU device that runs native kernels");
  }
  std::shared_ptr<MatrixMultiplication> product(new MatrixMultiplication(device, d));
  product->native_ = native;
  if (!native) {
    if (integer) throw Error::layer(ErrorCode::unsupported, call, "int8 products run natively only");
    std::string function = std::string("lumora_matmul_") + shortName(d.leftType) + "_" + shortName(d.weightType) +
                           "_" + shortName(d.resultType);
    ComputePipelineDescriptor pipeline;
    pipeline.label = "mtl." + function;
    pipeline.function = {function, primitiveLibrary(device)};
    pipeline.requiredThreadsPerThreadgroup = {kGroupWidth, kGroupWidth, 1};
    product->pipeline_ = device->makeCompiler({"mtl.primitives", nullptr})->makeComputePipelineState(pipeline);
  }
  if (fixedShape) {
    MatrixShape shape;
    shape.rows = d.rows;
    shape.columns = d.columns;
    shape.interiorColumns = d.interiorColumns;
    shape.leftRowStride = d.leftRowStride;
    shape.rightRowStride = d.rightRowStride;
    shape.resultRowStride = d.resultRowStride;
    // Made now, so that a shape the library refuses fails here as it always has.
    try {
      product->plan(shape);
    } catch (const Error& error) {
      throw Error::layer(static_cast<ErrorCode>(error.code()), call, error.description());
    }
  }
  return product;
}

std::shared_ptr<const MatrixMultiplication::Plan> MatrixMultiplication::plan(const MatrixShape& requested,
                                                                             bool residualIsResult) const {
  MatrixShape shape = filled(requested);
  std::lock_guard lock(plansLock_);
  auto& entry = plans_[{shape, residualIsResult}];
  if (!entry) entry = std::make_shared<Plan>(descriptor_, shape, native_, pipeline_, residualIsResult);
  return entry;
}

size_t MatrixMultiplication::planCount() const {
  std::lock_guard lock(plansLock_);
  return plans_.size();
}

size_t MatrixMultiplication::packedWeightCount() { return packedWeightEntryCount(); }

PrimitiveInvocation MatrixMultiplication::invocation(const MatrixShape& requested, MatrixOperands operands) const {
  const char* call = "MatrixMultiplication::encode";
  const auto& d = descriptor_;
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  if (requested.rows == 0 || requested.columns == 0 || requested.interiorColumns == 0 || requested.batch == 0) {
    refuse("M, N, K and the batch must be at least 1");
  }
  MatrixShape s = filled(requested);
  if (s.leftRowStride < s.interiorColumns || s.rightRowStride < s.interiorColumns || s.resultRowStride < s.columns) {
    refuse("a row stride is shorter than its row");
  }
  if (!native_ && (s.rows > UINT32_MAX || s.columns > UINT32_MAX || s.interiorColumns > UINT32_MAX ||
                   s.leftRowStride > UINT32_MAX || s.rightRowStride > UINT32_MAX || s.resultRowStride > UINT32_MAX)) {
    throw Error::layer(ErrorCode::unsupported, call, "the kernel takes sizes and strides below 2^32");
  }
  if (d.hasRowScales && s.batch > 1) refuse("row scales take one matrix per call");
  auto presence = [&](bool wanted, const std::optional<BufferBinding>& binding, const char* role) {
    if (wanted && !binding) refuse(std::string("the product needs ") + role);
    if (!wanted && binding) refuse(std::string("the product takes no ") + role);
  };
  presence(d.hasBias, operands.bias, "bias");
  presence(d.hasResidual, operands.residual, "residual");
  presence(d.hasRowScales, operands.rowScales, "row scales");
  presence(d.hasColumnScales, operands.columnScales, "column scales");
  checkOperand(*device_, call, operands.left, "A", span(s.batch, *s.leftBatchStride, s.rows, s.leftRowStride,
                                                         s.interiorColumns),
               elementSize(d.leftType));
  checkOperand(*device_, call, operands.right, "B",
               span(*s.rightBatchStride == 0 ? 1 : s.batch, *s.rightBatchStride, s.columns, s.rightRowStride,
                    s.interiorColumns),
               elementSize(d.weightType));
  uint64_t resultElements = span(s.batch, *s.resultBatchStride, s.rows, s.resultRowStride, s.columns);
  checkOperand(*device_, call, operands.result, "C", resultElements, elementSize(d.resultType));
  if (operands.result.buffer->isReadOnly()) refuse("C is a read-only buffer");
  std::vector<BufferBinding> bindings{operands.left, operands.right, operands.result};
  if (operands.bias) {
    checkOperand(*device_, call, *operands.bias, "bias", s.columns, 4);
    bindings.push_back(*operands.bias);
  }
  if (operands.residual) {
    checkOperand(*device_, call, *operands.residual, "residual", resultElements, elementSize(d.resultType));
    bindings.push_back(*operands.residual);
  }
  if (operands.rowScales) {
    checkOperand(*device_, call, *operands.rowScales, "row scales", s.rows, 4);
    bindings.push_back(*operands.rowScales);
  }
  if (operands.columnScales) {
    checkOperand(*device_, call, *operands.columnScales, "column scales", s.columns, 4);
    bindings.push_back(*operands.columnScales);
  }
  bool residualIsResult = operands.residual && operands.residual->buffer == operands.result.buffer &&
                          operands.residual->offset == operands.result.offset;
  return PrimitiveInvocation{plan(s, residualIsResult), std::move(bindings)};
}

void MatrixMultiplication::encode(ComputeCommandEncoder& encoder, const MatrixShape& shape,
                                  MatrixOperands operands) const {
  encoder.encodePrimitive(invocation(shape, std::move(operands)));
}

void MatrixMultiplication::encode(ComputeCommandEncoder& encoder, BufferBinding left, BufferBinding right,
                                  std::optional<BufferBinding> bias, BufferBinding result) const {
  const auto& d = descriptor_;
  if (d.rows == 0) {
    throw Error::layer(ErrorCode::invalidState, "MatrixMultiplication::encode",
                       "the product has no fixed shape; give one with each encode");
  }
  MatrixShape shape;
  shape.rows = d.rows;
  shape.columns = d.columns;
  shape.interiorColumns = d.interiorColumns;
  shape.leftRowStride = d.leftRowStride;
  shape.rightRowStride = d.rightRowStride;
  shape.resultRowStride = d.resultRowStride;
  MatrixOperands operands;
  operands.left = std::move(left);
  operands.right = std::move(right);
  operands.result = std::move(result);
  operands.bias = std::move(bias);
  encode(encoder, shape, std::move(operands));
}

}  // namespace mtl
