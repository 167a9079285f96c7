// Figures of the GPU layer on this machine, each next to its reference, measured in one run,
// back to back (no pauses between timed calls):
//   - bf16 and int8 matrix products at the FLUX shapes (T = 1536 and 4608 rows, 3072 -> 3072,
//     9216, 18432), committed through the runtime, vs the same oneDNN product called directly
//     (weights packed once on both sides). The int8 layer figures apply per-column scales (and
//     once per-row scales too) into bf16; their reference is oneDNN's plain int8 product into
//     int32, the fastest int8 call oneDNN 2.6 offers here;
//   - attention at T = 1536 and 4608, 24 heads of 128: its effective rate (4 T^2 D H flops)
//     against the direct bf16 product rate of T x 3072 x 3072 (the figure to reach is 0.6);
//   - a 3x3 convolution, 128 -> 128 channels, at 512x512 and 1024x1024 vs direct oneDNN;
//   - an affine layer normalisation of T x 3072 bf16 rows vs oneDNN's layer normalisation;
//   - an elementwise kernel (y = a*x + b over 64 MiB) vs a plain C++ loop on 8 threads;
//   - the cost per dispatch of recording and committing 200 small dispatches vs the same
//     kernels enqueued through raw OpenCL;
//   - the same 200 dispatches committed as one operation list through the Metal4Runtime (a
//     repeated graph: argument tables and residency set come from its cache) vs raw OpenCL,
//     with the runtime's own report of where the time went on standard error.
// Each line reads "name value unit reference ratio"; ratio is the layer's speed over the
// reference's (above 1: the layer is faster). The last line is the worst ratio. Layer and
// reference runs alternate, and each figure is the best of its runs. On a machine loaded by
// other work, OpenMP's spinning idle threads take the cores of the working ones (layer and
// reference alike): OMP_WAIT_POLICY=passive gives steadier figures there.
// Run it from a Release build.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LumoraMetal/Metal4DispatchOperation.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/CommandAllocator.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/CommandQueue.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/Attention.h"
#include "Platform/Metal/Convolution.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/Normalization.h"
#include "Platform/Metal/OpenCL.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The fastest of the runs: on a shared machine it is the run least disturbed by other work.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double worstRatio = 1e300;

void report(const char* name, double value, const char* unit, double reference, double ratio) {
  std::printf("%s %.3f %s %.3f %.3f\n", name, value, unit, reference, ratio);
  std::fflush(stdout);
  worstRatio = std::min(worstRatio, ratio);
}

// Records `body` into a fresh command buffer, commits it and waits for the feedback.
void runAndWait(mtl::Device& device, mtl::CommandQueue& queue, const std::function<void(mtl::ComputeCommandEncoder&)>& body) {
  auto buffer = device.makeCommandBuffer();
  buffer->beginCommandBuffer(device.makeCommandAllocator());
  auto encoder = buffer->makeComputeCommandEncoder();
  body(*encoder);
  encoder->endEncoding();
  buffer->endCommandBuffer();
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::optional<mtl::Error> failure;
  std::shared_ptr<mtl::CommandBuffer> list[] = {buffer};
  queue.commit(list, {[&](const mtl::CommitFeedback& feedback) {
                 std::lock_guard guard(lock);
                 failure = feedback.error;
                 finished = true;
                 done.notify_all();
               }});
  std::unique_lock guard(lock);
  done.wait(guard, [&] { return finished; });
  if (failure) throw *failure;
}

void fillRandom(void* memory, size_t floats, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto* values = static_cast<float*>(memory);
  for (size_t i = 0; i < floats; ++i) values[i] = uniform(random);
}

// The reference runs on the layer's primitive thread, as the layer's native primitives do: both
// then share one OpenMP pool, so they run back to back without one pool spinning against the
// other, and no pause is needed between timed calls.
template <class F>
double timedOnPrimitiveThread(F&& body) {
  double elapsed = 0;
  mtl::runOnPrimitiveThread([&] {
    auto start = Clock::now();
    body();
    elapsed = seconds(start);
  });
  return elapsed;
}

dnnl::engine& engine() {
  static dnnl::engine instance(dnnl::engine::kind::cpu, 0);
  return instance;
}

using dt = dnnl::memory::data_type;

// Weights packed once into the layout the primitive prefers, as the layer does.
dnnl::memory packed(const dnnl::memory::desc& wanted, const dnnl::memory::desc& plain, void* data) {
  dnnl::memory result(wanted, engine());
  mtl::runOnPrimitiveThread([&] {
    dnnl::stream stream(engine());
    dnnl::memory from(plain, engine(), data);
    dnnl::reorder(from, result).execute(stream, from, result);
    stream.wait();
  });
  return result;
}

struct Figures {
  double layer;
  double reference;
};

// Alternates layer and reference runs (after one warm-up each); the best of each.
Figures race(int iterations, const std::function<double()>& layer, const std::function<double()>& reference) {
  layer();
  reference();
  std::vector<double> layerTimes, referenceTimes;
  for (int i = 0; i < iterations; ++i) {
    layerTimes.push_back(layer());
    referenceTimes.push_back(reference());
  }
  return {best(layerTimes), best(referenceTimes)};
}

double commitSeconds(LumoraMetal::Metal4Runtime& runtime, const LumoraMetal::Metal4DispatchOperation& operation) {
  auto start = Clock::now();
  runtime.commit({operation}, std::nullopt);
  return seconds(start);
}

void fillBF16(void* memory, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto* values = static_cast<uint16_t*>(memory);
  for (size_t i = 0; i < count; ++i) {
    float value = uniform(random);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    values[i] = static_cast<uint16_t>(bits >> 16);
  }
}

void fillInt8(void* memory, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  auto* values = static_cast<int8_t*>(memory);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(static_cast<int>(random() % 255) - 127);
}

// The bf16 or int8 product C (bf16) = A x B^T of a transformer's linear layer: weights packed
// once, through the runtime's commit; the reference is the same oneDNN product called directly.
// Returns the reference's rate (GFLOP/s).
double benchmarkProduct(const std::shared_ptr<mtl::Device>& device, LumoraMetal::Metal4Runtime& runtime, int64_t M,
                        int64_t N, int64_t K, bool int8, bool rowScales, int iterations) {
  using T = mtl::MatrixElementType;
  mtl::MatrixMultiplicationDescriptor descriptor;
  descriptor.leftType = descriptor.weightType = int8 ? T::int8 : T::bfloat16;
  descriptor.resultType = T::bfloat16;
  descriptor.hasColumnScales = int8;
  descriptor.hasRowScales = rowScales;
  descriptor.constantWeights = true;
  auto product = mtl::MatrixMultiplication::make(device, descriptor);
  uint64_t element = int8 ? 1 : 2;
  auto a = device->makeBuffer(static_cast<uint64_t>(M * K) * element);
  auto b = device->makeBuffer(static_cast<uint64_t>(N * K) * element);
  auto c = device->makeBuffer(static_cast<uint64_t>(M * N) * 2);
  auto columnScales = device->makeBuffer(static_cast<uint64_t>(N) * 4);
  auto rowScaleBuffer = device->makeBuffer(static_cast<uint64_t>(M) * 4);
  std::fill_n(static_cast<float*>(columnScales->contents()), N, 0.01f);
  std::fill_n(static_cast<float*>(rowScaleBuffer->contents()), M, 0.5f);
  if (int8) {
    fillInt8(a->contents(), static_cast<size_t>(M * K), 1);
    fillInt8(b->contents(), static_cast<size_t>(N * K), 2);
  } else {
    fillBF16(a->contents(), static_cast<size_t>(M * K), 1);
    fillBF16(b->contents(), static_cast<size_t>(N * K), 2);
  }
  mtl::MatrixOperands operands{{a, 0}, {b, 0}, {c, 0}};
  if (int8) operands.columnScales = mtl::BufferBinding{columnScales, 0};
  if (rowScales) operands.rowScales = mtl::BufferBinding{rowScaleBuffer, 0};
  auto operation = LumoraMetal::Metal4DispatchOperation::primitive(
      product->invocation({static_cast<uint64_t>(M), static_cast<uint64_t>(N), static_cast<uint64_t>(K)}, operands), true);

  // The int8 reference is oneDNN's fastest int8 product here, into int32 (oneDNN 2.6 runs scales
  // given at run time, or a bf16 result, on its slow reference code); the layer does more: it
  // applies the scales and writes bf16.
  dt type = int8 ? dt::s8 : dt::bf16;
  dnnl::memory::desc left({M, K}, type, {K, 1}), plain({K, N}, type, {1, K}),
      any({K, N}, type, dnnl::memory::format_tag::any), result({M, N}, int8 ? dt::s32 : dt::bf16, {N, 1});
  dnnl::matmul::primitive_desc primitive(dnnl::matmul::desc(left, any, result), engine());
  dnnl::matmul direct(primitive);
  dnnl::memory weights = packed(primitive.weights_desc(), plain, b->contents());
  std::vector<uint16_t> directResult(static_cast<size_t>(M * N) * (int8 ? 2 : 1));

  auto figures = race(
      iterations, [&] { return commitSeconds(runtime, operation); },
      [&] {
        return timedOnPrimitiveThread([&] {
          dnnl::stream stream(engine());
          std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, dnnl::memory(left, engine(), a->contents())},
                                                     {DNNL_ARG_WEIGHTS, weights},
                                                     {DNNL_ARG_DST, dnnl::memory(result, engine(), directResult.data())}};
          direct.execute(stream, args);
          stream.wait();
        });
      });
  if (!int8 && std::memcmp(c->contents(), directResult.data(), directResult.size() * 2) != 0) {
    std::fprintf(stderr, "warning: the layer's product differs from the direct call\n");
  }
  double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  double layer = flops / figures.layer * 1e-9;
  double reference = flops / figures.reference * 1e-9;
  char name[96];
  std::snprintf(name, sizeof name, "matmul_%s_%lldx%lldx%lld", int8 ? (rowScales ? "int8_rowcol" : "int8") : "bf16",
                static_cast<long long>(M), static_cast<long long>(N), static_cast<long long>(K));
  report(name, layer, "GFLOP/s", reference, layer / reference);
  return reference;
}

// Attention of a FLUX block (24 heads of 128, bf16), through the runtime; its effective rate
// (4 T^2 D H flops) against the rate of a direct bf16 product of the same T x 3072 x 3072.
void benchmarkAttention(const std::shared_ptr<mtl::Device>& device, LumoraMetal::Metal4Runtime& runtime, int64_t T,
                        double matmulRate, int iterations) {
  const uint64_t heads = 24, dimension = 128, row = heads * dimension, tokens = static_cast<uint64_t>(T);
  auto attention = mtl::Attention::make(device, {});
  auto q = device->makeBuffer(tokens * row * 2), k = device->makeBuffer(tokens * row * 2),
       v = device->makeBuffer(tokens * row * 2), o = device->makeBuffer(tokens * row * 2);
  fillBF16(q->contents(), tokens * row, 3);
  fillBF16(k->contents(), tokens * row, 4);
  fillBF16(v->contents(), tokens * row, 5);
  mtl::AttentionShape shape;
  shape.queries = shape.keys = tokens;
  shape.heads = heads;
  shape.headDimension = dimension;
  auto operation =
      LumoraMetal::Metal4DispatchOperation::primitive(attention->invocation(shape, {{q, 0}, {k, 0}, {v, 0}, {o, 0}}), true);
  commitSeconds(runtime, operation);
  std::vector<double> times;
  for (int i = 0; i < iterations; ++i) times.push_back(commitSeconds(runtime, operation));
  double flops = 4.0 * static_cast<double>(T) * static_cast<double>(T) * dimension * heads;
  double rate = flops / best(times) * 1e-9;
  char name[96];
  std::snprintf(name, sizeof name, "attention_bf16_T%lld_24x128", static_cast<long long>(T));
  report(name, rate, "GFLOP/s", matmulRate, rate / matmulRate);
}

// A 3x3 convolution of a VAE decoder (128 -> 128 channels, NHWC bf16, bias), through the
// runtime; the reference is the same oneDNN convolution called directly.
void benchmarkConvolution(const std::shared_ptr<mtl::Device>& device, LumoraMetal::Metal4Runtime& runtime, int64_t size,
                          int iterations) {
  const int64_t C = 128;
  auto convolution = mtl::Convolution::make(device, {3, 1, true, false});
  uint64_t pixels = static_cast<uint64_t>(size * size);
  auto input = device->makeBuffer(pixels * C * 2), output = device->makeBuffer(pixels * C * 2);
  auto weights = device->makeBuffer(static_cast<uint64_t>(C * C * 9 * 2));
  auto bias = device->makeBuffer(static_cast<uint64_t>(C * 4));
  fillBF16(input->contents(), pixels * C, 6);
  fillBF16(weights->contents(), static_cast<size_t>(C * C * 9), 7);
  fillRandom(bias->contents(), static_cast<size_t>(C), 8);
  mtl::ConvolutionShape shape{1, static_cast<uint64_t>(size), static_cast<uint64_t>(size), C, C};
  auto operation = LumoraMetal::Metal4DispatchOperation::primitive(
      convolution->invocation(shape, {{input, 0}, {weights, 0}, {output, 0}, mtl::BufferBinding{bias, 0}}), true);

  using tag = dnnl::memory::format_tag;
  dnnl::memory::desc source({1, C, size, size}, dt::bf16, tag::nhwc), plain({C, C, 3, 3}, dt::bf16, tag::ohwi),
      any({C, C, 3, 3}, dt::bf16, tag::any), biasDesc({C}, dt::f32, tag::a),
      destination({1, C, size, size}, dt::bf16, tag::nhwc);
  dnnl::convolution_forward::primitive_desc primitive(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, source, any,
                                      biasDesc, destination, {1, 1}, {1, 1}, {1, 1}),
      engine());
  dnnl::convolution_forward direct(primitive);
  dnnl::memory packedWeights = packed(primitive.weights_desc(), plain, weights->contents());
  std::vector<uint16_t> directResult(pixels * C);
  auto figures = race(
      iterations, [&] { return commitSeconds(runtime, operation); },
      [&] {
        return timedOnPrimitiveThread([&] {
          dnnl::stream stream(engine());
          direct.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(source, engine(), input->contents())},
                                  {DNNL_ARG_WEIGHTS, packedWeights},
                                  {DNNL_ARG_BIAS, dnnl::memory(biasDesc, engine(), bias->contents())},
                                  {DNNL_ARG_DST, dnnl::memory(destination, engine(), directResult.data())}});
          stream.wait();
        });
      });
  if (std::memcmp(output->contents(), directResult.data(), directResult.size() * 2) != 0) {
    std::fprintf(stderr, "warning: the layer's convolution differs from the direct call\n");
  }
  double flops = 2.0 * static_cast<double>(pixels) * C * C * 9;
  double layer = flops / figures.layer * 1e-9;
  double reference = flops / figures.reference * 1e-9;
  char name[96];
  std::snprintf(name, sizeof name, "conv3x3_bf16_%lldx%lldx128", static_cast<long long>(size), static_cast<long long>(size));
  report(name, layer, "GFLOP/s", reference, layer / reference);
}

// An affine layer normalisation of a FLUX stream (T x 3072 bf16, f32 weight and bias) through
// the runtime, vs oneDNN's layer normalisation of the same rows called directly.
void benchmarkLayerNorm(const std::shared_ptr<mtl::Device>& device, LumoraMetal::Metal4Runtime& runtime, int64_t T,
                        int iterations) {
  const int64_t C = 3072;
  mtl::NormalizationDescriptor descriptor;
  descriptor.kind = mtl::NormalizationKind::layer;
  descriptor.hasBias = true;
  auto normalization = mtl::Normalization::make(device, descriptor);
  const uint64_t count = static_cast<uint64_t>(T * C);
  auto input = device->makeBuffer(count * 2), output = device->makeBuffer(count * 2);
  auto weight = device->makeBuffer(C * 4), bias = device->makeBuffer(C * 4);
  fillBF16(input->contents(), count, 9);
  fillRandom(weight->contents(), C, 10);
  fillRandom(bias->contents(), C, 11);
  mtl::NormalizationShape shape{1, static_cast<uint64_t>(T), static_cast<uint64_t>(C), 1};
  auto operation = LumoraMetal::Metal4DispatchOperation::primitive(
      normalization->invocation(shape, {{input, 0}, {output, 0}, mtl::BufferBinding{weight, 0}, mtl::BufferBinding{bias, 0}}),
      true);

  dnnl::memory::desc data({T, C}, dt::bf16, dnnl::memory::format_tag::ab), parameters({C}, dt::f32, dnnl::memory::format_tag::a);
  dnnl::layer_normalization_forward::primitive_desc primitive(
      dnnl::layer_normalization_forward::desc(dnnl::prop_kind::forward_inference, data, 1e-6f,
                                              dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift),
      engine());
  dnnl::layer_normalization_forward direct(primitive);
  std::vector<uint16_t> directResult(count);
  auto figures = race(
      iterations, [&] { return commitSeconds(runtime, operation); },
      [&] {
        return timedOnPrimitiveThread([&] {
          dnnl::stream stream(engine());
          direct.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(data, engine(), input->contents())},
                                  {DNNL_ARG_SCALE, dnnl::memory(parameters, engine(), weight->contents())},
                                  {DNNL_ARG_SHIFT, dnnl::memory(parameters, engine(), bias->contents())},
                                  {DNNL_ARG_DST, dnnl::memory(data, engine(), directResult.data())}});
          stream.wait();
        });
      });
  double bytes = static_cast<double>(count) * 4.0;  // read and write bf16
  double layer = bytes / figures.layer * 1e-9;
  double reference = bytes / figures.reference * 1e-9;
  char name[96];
  std::snprintf(name, sizeof name, "layer_norm_bf16_%lldx3072", static_cast<long long>(T));
  report(name, layer, "GB/s", reference, layer / reference);
}

const char* kKernels = R"CL(
__kernel void axpb(LUMORA_BUFFER(const float, x), LUMORA_BUFFER(float, y), LUMORA_BUFFER(const float, ab)) {
  LUMORA_BIND(const float, x);
  LUMORA_BIND(float, y);
  LUMORA_BIND(const float, ab);
  size_t i = get_global_id(0);
  vstore16(ab[0] * vload16(i, x) + ab[1], i, y);
}
__kernel void bump(LUMORA_BUFFER(float, data)) {
  LUMORA_BIND(float, data);
  data[get_global_id(0)] += 1.0f;
}
)CL";

void benchmarkElementwise(const std::shared_ptr<mtl::Device>& device, mtl::CommandQueue& queue,
                          const std::shared_ptr<mtl::Library>& library) {
  const size_t count = (64u << 20) / sizeof(float);
  auto x = device->makeBuffer(count * 4);
  auto y = device->makeBuffer(count * 4);
  float ab[2] = {1.5f, -0.25f};
  auto parameters = device->makeBuffer(ab, sizeof ab);
  fillRandom(x->contents(), count, 3);
  mtl::ComputePipelineDescriptor descriptor;
  descriptor.function = {"axpb", library};
  descriptor.requiredThreadsPerThreadgroup = {64, 1, 1};
  auto pipeline = device->makeCompiler({})->makeComputePipelineState(descriptor);
  auto table = device->makeArgumentTable({3, true, "axpb"});
  table->setBuffer(x, 0, 0);
  table->setBuffer(y, 0, 1);
  table->setBuffer(parameters, 0, 2);
  int64_t groups = static_cast<int64_t>(count / 16 / 64);
  auto layerRun = [&] {
    auto start = Clock::now();
    runAndWait(*device, queue, [&](mtl::ComputeCommandEncoder& encoder) {
      encoder.setComputePipelineState(pipeline);
      encoder.setArgumentTable(table);
      encoder.dispatchThreadgroups({groups, 1, 1}, {64, 1, 1});
    });
    return seconds(start);
  };
  std::vector<float> out(count);
  const float* in = static_cast<const float*>(x->contents());
  auto loopRun = [&] {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    const size_t chunk = count / 8;
    for (size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const float a = ab[0], b = ab[1];
        for (size_t i = t * chunk; i < (t + 1) * chunk; ++i) out[i] = a * in[i] + b;
      });
    }
    for (auto& thread : threads) thread.join();
    return seconds(start);
  };
  for (int warm = 0; warm < 2; ++warm) {
    layerRun();
    loopRun();
  }
  std::vector<double> layerTimes, loopTimes;
  for (int i = 0; i < 15; ++i) {
    layerTimes.push_back(layerRun());
    loopTimes.push_back(loopRun());
  }
  double bytes = 2.0 * static_cast<double>(count) * 4.0;  // read x, write y
  double layer = bytes / best(layerTimes) * 1e-9;
  double reference = bytes / best(loopTimes) * 1e-9;
  report("axpb_kernel_64MiB", layer, "GB/s", reference, layer / reference);
}

void benchmarkDispatches(const std::shared_ptr<mtl::Device>& device, mtl::CommandQueue& queue,
                         const std::shared_ptr<mtl::Library>& library) {
  const int dispatches = 200;
  auto data = device->makeBuffer(64 * 4);
  mtl::ComputePipelineDescriptor descriptor;
  descriptor.function = {"bump", library};
  descriptor.requiredThreadsPerThreadgroup = {64, 1, 1};
  auto pipeline = device->makeCompiler({})->makeComputePipelineState(descriptor);
  auto table = device->makeArgumentTable({1, true, "bump"});
  table->setBuffer(data, 0, 0);
  auto layerRun = [&] {
    auto start = Clock::now();
    runAndWait(*device, queue, [&](mtl::ComputeCommandEncoder& encoder) {
      encoder.setComputePipelineState(pipeline);
      encoder.setArgumentTable(table);
      for (int i = 0; i < dispatches; ++i) {
        if (i > 0) encoder.barrier(mtl::BarrierVisibility::device);
        encoder.dispatchThreadgroups({1, 1, 1}, {64, 1, 1});
      }
    });
    return seconds(start) / dispatches;
  };
  // The reference: the same kernel object enqueued directly on a plain in-order queue.
  cl_int status = CL_SUCCESS;
  mtl::opencl::Handle<cl_command_queue> raw(
      clCreateCommandQueueWithProperties(device->clContext(), device->clDevice(), nullptr, &status));
  mtl::opencl::check(status, "clCreateCommandQueueWithProperties");
  auto rawRun = [&] {
    auto start = Clock::now();
    std::lock_guard lock(pipeline->enqueueLock());
    cl_mem memory = data->memory();
    cl_ulong offset = 0;
    size_t global = 64, local = 64;
    for (int i = 0; i < dispatches; ++i) {
      mtl::opencl::check(clSetKernelArg(pipeline->kernel(), 0, sizeof memory, &memory), "clSetKernelArg");
      mtl::opencl::check(clSetKernelArg(pipeline->kernel(), 1, sizeof offset, &offset), "clSetKernelArg");
      mtl::opencl::check(clEnqueueNDRangeKernel(raw.get(), pipeline->kernel(), 1, nullptr, &global, &local, 0, nullptr, nullptr),
                         "clEnqueueNDRangeKernel");
    }
    mtl::opencl::check(clFinish(raw.get()), "clFinish");
    return seconds(start) / dispatches;
  };
  // The runtime: one operation list, committed and awaited, as engines do.
  LumoraMetal::Metal4Runtime runtime(device, 3, false);
  std::vector<LumoraMetal::Metal4DispatchOperation> operations(
      dispatches, LumoraMetal::Metal4DispatchOperation(pipeline, {LumoraMetal::Metal4ResourceBinding::buffer(data, 0)},
                                                       {1, 1, 1}, {64, 1, 1}, 0, true, false));
  LumoraMetal::Metal4CommitReport last;
  // The runtime's own host time per dispatch: its four spans plus the wait beyond the GPU time.
  double leastOverhead = 1e300;
  auto runtimeRun = [&] {
    auto start = Clock::now();
    last = runtime.commit(operations, "benchmark.commit");
    double elapsed = seconds(start) / dispatches;
    const auto& t = *last.timings;
    leastOverhead = std::min(leastOverhead, (t.validateMicroseconds + t.residencyMicroseconds + t.argumentTablesMicroseconds +
                                             t.encoderRecordMicroseconds + t.continuationOverheadMicroseconds) /
                                                dispatches);
    return elapsed;
  };
  for (int warm = 0; warm < 3; ++warm) {
    layerRun();
    rawRun();
    runtimeRun();
  }
  std::vector<double> layerTimes, rawTimes, runtimeTimes;
  for (int i = 0; i < 41; ++i) {
    layerTimes.push_back(layerRun());
    rawTimes.push_back(rawRun());
    runtimeTimes.push_back(runtimeRun());
  }
  double layer = best(layerTimes) * 1e6;
  double reference = best(rawTimes) * 1e6;
  double committed = best(runtimeTimes) * 1e6;
  report("dispatch_cost_200", layer, "us/dispatch", reference, reference / layer);
  report("runtime_commit_200", committed, "us/dispatch", reference, reference / committed);
  const auto& t = *last.timings;
  std::fprintf(stderr,
               "runtime_commit_200 last commit (us): validate %.1f residency %.1f tables %.1f encode %.1f "
               "continuation %.1f gpu %.1f overhead %.1f; table hits %lld/%lld, residency cached %s; "
               "least host overhead %.3f us/dispatch\n",
               t.validateMicroseconds, t.residencyMicroseconds, t.argumentTablesMicroseconds, t.encoderRecordMicroseconds,
               t.commitContinuationTotalMicroseconds, t.gpuMicroseconds, t.continuationOverheadMicroseconds,
               static_cast<long long>(last.argumentTableCacheHits), static_cast<long long>(last.argumentTableCount),
               last.residencyCacheHit ? "yes" : "no", leastOverhead);
}

}  // namespace

// With arguments, only the figures whose names start with one of them run ("attention",
// "matmul_int8", "conv3x3", ...); the bf16 products that attention is measured against run
// whenever attention does.
int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  auto wants = [&](const std::string& name) {
    if (wanted.empty()) return true;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
  };
  try {
    auto device = mtl::Device::systemDefault();
    if (!device) {
      std::fprintf(stderr, "no OpenCL device\n");
      return 1;
    }
    std::fprintf(stderr, "device: %s\n", device->name().c_str());
    auto queue = device->makeCommandQueue();
    mtl::CompileOptions options;
    auto library = device->makeCompiler({})->makeLibrary({"benchmark", kKernels, options});

    LumoraMetal::Metal4Runtime runtime(device, 3, false);
    std::map<int64_t, double> matmulRate;
    for (int64_t T : {1536, 4608}) {
      for (int64_t N : {3072, 9216, 18432}) {
        bool reference = N == 3072 && wants("attention");
        if (!wants("matmul_bf16") && !reference) continue;
        double rate = benchmarkProduct(device, runtime, T, N, 3072, false, false, 5);
        if (N == 3072) matmulRate[T] = rate;
      }
    }
    if (wants("matmul_int8")) {
      for (int64_t T : {1536, 4608}) {
        for (int64_t N : {3072, 9216, 18432}) benchmarkProduct(device, runtime, T, N, 3072, true, false, 5);
      }
      benchmarkProduct(device, runtime, 4608, 3072, 3072, true, true, 5);
    }
    if (wants("attention")) {
      for (int64_t T : {1536, 4608}) benchmarkAttention(device, runtime, T, matmulRate[T], 5);
    }
    if (wants("conv3x3")) {
      benchmarkConvolution(device, runtime, 512, 5);
      benchmarkConvolution(device, runtime, 1024, 3);
    }
    if (wants("layer_norm")) {
      for (int64_t T : {1536, 4608}) benchmarkLayerNorm(device, runtime, T, 9);
    }
    if (wants("axpb")) benchmarkElementwise(device, *queue, library);
    if (wants("dispatch") || wants("runtime")) benchmarkDispatches(device, *queue, library);
    std::printf("worst_ratio %.3f\n", worstRatio);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gpu_layer: %s\n", error.what());
    return 1;
  }
}
