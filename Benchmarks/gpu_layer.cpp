// Figures of the GPU layer on this machine, each next to its reference, measured in one run:
//   - the matrix-product primitive through the layer vs the same oneDNN call made directly;
//   - an elementwise kernel (y = a*x + b over 64 MiB) vs a plain C++ loop on 8 threads;
//   - the cost per dispatch of recording and committing 200 small dispatches vs the same
//     kernels enqueued through raw OpenCL;
//   - the same 200 dispatches committed as one operation list through the Metal4Runtime (a
//     repeated graph: argument tables and residency set come from its cache) vs raw OpenCL,
//     with the runtime's own report of where the time went on standard error.
// Each line reads "name value unit reference ratio"; ratio is the layer's speed over the
// reference's (above 1: the layer is faster). The last line is the worst ratio. Layer and
// reference runs alternate, and each figure is the best of its runs.
// Run it from a Release build.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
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
#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/OpenCL.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// oneDNN's OpenMP threads keep spinning for a moment after a product; the layer's products and
// the direct calls run on different threads with pools of their own, so each timed product
// first lets the other pool fall asleep.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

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

// oneDNN called directly: the computation the layer's native path performs.
struct DirectProduct {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::memory::desc left, leftBF16, right, result;
  dnnl::matmul product;
  std::optional<dnnl::reorder> round;
  std::vector<uint16_t> scratch;

  DirectProduct(int64_t M, int64_t N, int64_t K, bool bf16) {
    using dt = dnnl::memory::data_type;
    left = dnnl::memory::desc({M, K}, dt::f32, {K, 1});
    leftBF16 = dnnl::memory::desc({M, K}, dt::bf16, {K, 1});
    right = dnnl::memory::desc({K, N}, bf16 ? dt::bf16 : dt::f32, {1, K});
    result = dnnl::memory::desc({M, N}, dt::f32, {N, 1});
    product = dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(bf16 ? leftBF16 : left, right, result), engine));
    if (bf16) {
      round = dnnl::reorder(dnnl::reorder::primitive_desc(engine, left, engine, leftBF16));
      scratch.resize(static_cast<size_t>(M * K));
    }
  }

  void run(void* a, void* b, void* c) {
    dnnl::memory source(left, engine, a);
    dnnl::memory weights(right, engine, b);
    dnnl::memory destination(result, engine, c);
    if (round) {
      dnnl::memory rounded(leftBF16, engine, scratch.data());
      round->execute(stream, source, rounded);
      product.execute(stream, {{DNNL_ARG_SRC, rounded}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, destination}});
    } else {
      product.execute(stream, {{DNNL_ARG_SRC, source}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, destination}});
    }
    stream.wait();
  }
};

void benchmarkProduct(const std::shared_ptr<mtl::Device>& device, mtl::CommandQueue& queue, int64_t M, int64_t N,
                      int64_t K, bool bf16, int iterations) {
  mtl::MatrixMultiplicationDescriptor descriptor;
  descriptor.rows = static_cast<uint64_t>(M);
  descriptor.columns = static_cast<uint64_t>(N);
  descriptor.interiorColumns = static_cast<uint64_t>(K);
  descriptor.weightType = bf16 ? mtl::MatrixElementType::bfloat16 : mtl::MatrixElementType::float32;
  descriptor.implementation = mtl::PrimitiveImplementation::native;
  auto product = mtl::MatrixMultiplication::make(device, descriptor);
  auto a = device->makeBuffer(static_cast<uint64_t>(M * K * 4));
  auto b = device->makeBuffer(static_cast<uint64_t>(N * K * (bf16 ? 2 : 4)));
  auto c = device->makeBuffer(static_cast<uint64_t>(M * N * 4));
  fillRandom(a->contents(), static_cast<size_t>(M * K), 1);
  if (bf16) {
    auto* weights = static_cast<uint16_t*>(b->contents());
    std::mt19937 random(2);
    for (int64_t i = 0; i < N * K; ++i) weights[i] = static_cast<uint16_t>(0x3C00 + random() % 0x0400);
  } else {
    fillRandom(b->contents(), static_cast<size_t>(N * K), 2);
  }
  DirectProduct direct(M, N, K, bf16);
  std::vector<float> directResult(static_cast<size_t>(M * N));

  auto layerRun = [&] {
    settle();
    auto start = Clock::now();
    runAndWait(*device, queue, [&](mtl::ComputeCommandEncoder& encoder) {
      product->encode(encoder, {a, 0}, {b, 0}, std::nullopt, {c, 0});
    });
    return seconds(start);
  };
  auto directRun = [&] {
    settle();
    auto start = Clock::now();
    direct.run(a->contents(), b->contents(), directResult.data());
    return seconds(start);
  };
  for (int warm = 0; warm < 2; ++warm) {
    layerRun();
    directRun();
  }
  std::vector<double> layerTimes, directTimes;
  for (int i = 0; i < iterations; ++i) {
    layerTimes.push_back(layerRun());
    directTimes.push_back(directRun());
  }
  if (std::memcmp(c->contents(), directResult.data(), directResult.size() * 4) != 0) {
    std::fprintf(stderr, "warning: the layer's product differs from the direct call\n");
  }
  double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  double layer = flops / best(layerTimes) * 1e-9;
  double reference = flops / best(directTimes) * 1e-9;
  char name[96];
  std::snprintf(name, sizeof name, "matmul_%s_%lldx%lldx%lld", bf16 ? "bf16" : "f32", static_cast<long long>(M),
                static_cast<long long>(N), static_cast<long long>(K));
  report(name, layer, "GFLOP/s", reference, layer / reference);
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

int main() {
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

    benchmarkProduct(device, *queue, 2048, 2048, 2048, false, 9);
    benchmarkProduct(device, *queue, 2048, 2048, 2048, true, 9);
    benchmarkProduct(device, *queue, 4096, 3072, 3072, false, 7);
    benchmarkProduct(device, *queue, 4096, 3072, 3072, true, 7);
    benchmarkElementwise(device, *queue, library);
    benchmarkDispatches(device, *queue, library);
    std::printf("worst_ratio %.3f\n", worstRatio);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gpu_layer: %s\n", error.what());
    return 1;
  }
}
