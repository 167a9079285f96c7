#include "Platform/Metal/MatrixMultiplication.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/KernelSources.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/OpenCL.h"

namespace mtl {

namespace {

constexpr const char* kName = "MatrixMultiplication";
constexpr int64_t kGroupWidth = 8;  // work-items per work-group side; each computes 4 x 4
constexpr int64_t kBlock = 4;

uint64_t elementSize(MatrixElementType type) { return type == MatrixElementType::float32 ? 4 : 2; }

dnnl::engine& cpuEngine() {
  static dnnl::engine* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

// The layer's kernel library, compiled once per device for the life of the process.
std::shared_ptr<Library> kernelLibrary(const std::shared_ptr<Device>& device) {
  static std::mutex lock;
  static auto* libraries = new std::map<uint64_t, std::shared_ptr<Library>>();
  std::lock_guard guard(lock);
  auto& library = (*libraries)[device->registryID()];
  if (!library) {
    CompileOptions options;
    options.mathMode = MathMode::safe;
    library = device->makeCompiler({"mtl.primitives", nullptr})
                  ->makeLibrary({"mtl.primitives", kernels::matrixMultiplication, options});
  }
  return library;
}

// The one thread on which every native primitive runs. oneDNN parallelises with OpenMP, which
// keeps a pool of threads per calling thread; the OpenCL runtime may run native kernels on any
// of its worker threads, and several pools would then compete for the cores. The native
// kernel hands its work to this thread and waits for it, so the queue's order is kept.
class PrimitiveThread {
 public:
  static PrimitiveThread& shared() {
    static auto* instance = new PrimitiveThread();  // lives for the process
    return *instance;
  }

  void run(const std::function<void()>& job) {
    Job entry{&job};
    std::unique_lock lock(lock_);
    jobs_.push_back(&entry);
    changed_.notify_all();
    changed_.wait(lock, [&] { return entry.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };

  PrimitiveThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->work)();  // jobs catch their own exceptions
      lock.lock();
      job->done = true;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
};

}  // namespace

// oneDNN objects of the native path. For bf16 weights the activations are reordered into a
// per-thread bf16 scratch matrix first.
struct MatrixMultiplication::Native {
  dnnl::memory::desc left;
  dnnl::memory::desc leftBF16;
  dnnl::memory::desc right;
  dnnl::memory::desc bias;
  dnnl::memory::desc result;
  dnnl::matmul product;
  std::optional<dnnl::reorder> roundLeft;
};

struct MatrixMultiplication::NativeArguments {
  const MatrixMultiplication* self;
  ExecutionStatus* status;
  void* memory[4];  // cl_mem handles, replaced by device pointers before the function runs
  uint64_t offsets[4];
  uint32_t count;
};

MatrixMultiplication::MatrixMultiplication(std::shared_ptr<Device> device, const MatrixMultiplicationDescriptor& descriptor)
    : device_(std::move(device)), descriptor_(descriptor) {}

MatrixMultiplication::~MatrixMultiplication() = default;

std::shared_ptr<MatrixMultiplication> MatrixMultiplication::make(std::shared_ptr<Device> device,
                                                                 const MatrixMultiplicationDescriptor& requested) {
  const char* call = "MatrixMultiplication::make";
  if (!device) throw Error::layer(ErrorCode::invalidArgument, call, "no device");
  MatrixMultiplicationDescriptor d = requested;
  if (d.rows == 0 || d.columns == 0 || d.interiorColumns == 0) {
    throw Error::layer(ErrorCode::invalidArgument, call, "M, N and K must be at least 1");
  }
  if (d.leftRowStride == 0) d.leftRowStride = d.interiorColumns;
  if (d.rightRowStride == 0) d.rightRowStride = d.interiorColumns;
  if (d.resultRowStride == 0) d.resultRowStride = d.columns;
  if (d.leftRowStride < d.interiorColumns || d.rightRowStride < d.interiorColumns || d.resultRowStride < d.columns) {
    throw Error::layer(ErrorCode::invalidArgument, call, "a row stride is shorter than its row");
  }
  bool native = d.implementation == PrimitiveImplementation::native ||
                (d.implementation == PrimitiveImplementation::automatic && device->isCPU() && device->supportsNativeKernels());
  if (native && !(device->isCPU() && device->supportsNativeKernels())) {
    throw Error::layer(ErrorCode::unsupported, call, "native primitives need a CPU device that runs native kernels");
  }
  std::shared_ptr<MatrixMultiplication> product(new MatrixMultiplication(device, d));
  if (native) {
    using dt = dnnl::memory::data_type;
    auto M = static_cast<dnnl::memory::dim>(d.rows);
    auto N = static_cast<dnnl::memory::dim>(d.columns);
    auto K = static_cast<dnnl::memory::dim>(d.interiorColumns);
    auto state = std::make_unique<Native>();
    try {
      state->left = dnnl::memory::desc({M, K}, dt::f32, {static_cast<dnnl::memory::dim>(d.leftRowStride), 1});
      state->leftBF16 = dnnl::memory::desc({M, K}, dt::bf16, {K, 1});
      dt weightType = d.weightType == MatrixElementType::float32 ? dt::f32 : dt::bf16;
      // B^T as a K x N matrix over B's rows: element (k, n) at n * ldb + k.
      state->right = dnnl::memory::desc({K, N}, weightType, {1, static_cast<dnnl::memory::dim>(d.rightRowStride)});
      state->bias = dnnl::memory::desc({1, N}, dt::f32, {N, 1});
      state->result = dnnl::memory::desc({M, N}, dt::f32, {static_cast<dnnl::memory::dim>(d.resultRowStride), 1});
      const auto& source = d.weightType == MatrixElementType::float32 ? state->left : state->leftBF16;
      auto productDescriptor = d.hasBias ? dnnl::matmul::desc(source, state->right, state->bias, state->result)
                                         : dnnl::matmul::desc(source, state->right, state->result);
      state->product = dnnl::matmul(dnnl::matmul::primitive_desc(productDescriptor, cpuEngine()));
      if (d.weightType == MatrixElementType::bfloat16) {
        state->roundLeft = dnnl::reorder(dnnl::reorder::primitive_desc(cpuEngine(), state->left, cpuEngine(), state->leftBF16));
      }
    } catch (const dnnl::error& error) {
      throw Error::layer(ErrorCode::unsupported, call, std::string("oneDNN refused the product: ") + error.what());
    }
    product->native_ = std::move(state);
  } else {
    if (d.rows > UINT32_MAX || d.columns > UINT32_MAX || d.interiorColumns > UINT32_MAX || d.leftRowStride > UINT32_MAX ||
        d.rightRowStride > UINT32_MAX || d.resultRowStride > UINT32_MAX) {
      throw Error::layer(ErrorCode::unsupported, call, "the kernel takes sizes and strides below 2^32");
    }
    auto library = kernelLibrary(device);
    std::string function = d.weightType == MatrixElementType::float32 ? "lumora_matmul_f32" : "lumora_matmul_bf16";
    ComputePipelineDescriptor pipeline;
    pipeline.label = "mtl." + function;
    pipeline.function = {function, library};
    pipeline.requiredThreadsPerThreadgroup = {kGroupWidth, kGroupWidth, 1};
    product->pipeline_ = device->makeCompiler({"mtl.primitives", nullptr})->makeComputePipelineState(pipeline);
  }
  return product;
}

std::string MatrixMultiplication::name() const { return kName; }

void MatrixMultiplication::encode(ComputeCommandEncoder& encoder, BufferBinding left, BufferBinding right,
                                  std::optional<BufferBinding> bias, BufferBinding result) const {
  const char* call = "MatrixMultiplication::encode";
  const auto& d = descriptor_;
  if (d.hasBias != bias.has_value()) {
    throw Error::layer(ErrorCode::invalidArgument, call, d.hasBias ? "the product needs a bias" : "the product takes no bias");
  }
  auto check = [&](const BufferBinding& binding, const char* role, uint64_t rows, uint64_t stride, uint64_t columns,
                   uint64_t size) {
    if (!binding.buffer) throw Error::layer(ErrorCode::invalidArgument, call, std::string(role) + " has no buffer");
    if (binding.buffer->device() != device_) {
      throw Error::layer(ErrorCode::invalidArgument, call, std::string(role) + " belongs to another device");
    }
    if (binding.offset % size != 0) {
      throw Error::layer(ErrorCode::invalidArgument, call,
                         std::string(role) + " offset " + std::to_string(binding.offset) + " is not a multiple of " +
                             std::to_string(size));
    }
    uint64_t bytes = ((rows - 1) * stride + columns) * size;
    uint64_t length = binding.buffer->length();
    if (binding.offset > length || length - binding.offset < bytes) {
      throw Error::layer(ErrorCode::invalidArgument, call,
                         std::string(role) + " needs " + std::to_string(bytes) + " bytes at offset " +
                             std::to_string(binding.offset) + " of a " + std::to_string(length) + "-byte buffer");
    }
  };
  check(left, "A", d.rows, d.leftRowStride, d.interiorColumns, 4);
  check(right, "B", d.columns, d.rightRowStride, d.interiorColumns, elementSize(d.weightType));
  check(result, "C", d.rows, d.resultRowStride, d.columns, 4);
  if (bias) check(*bias, "bias", 1, d.columns, d.columns, 4);
  if (result.buffer->isReadOnly()) throw Error::layer(ErrorCode::invalidArgument, call, "C is a read-only buffer");
  std::vector<BufferBinding> bindings{std::move(left), std::move(right), std::move(result)};
  if (bias) bindings.push_back(std::move(*bias));
  encoder.encodePrimitive(shared_from_this(), std::move(bindings));
}

void MatrixMultiplication::runNative(void* raw) {
  auto* arguments = static_cast<NativeArguments*>(raw);
  PrimitiveThread::shared().run([arguments] { arguments->self->runNativeOnPrimitiveThread(*arguments); });
}

void MatrixMultiplication::runNativeOnPrimitiveThread(NativeArguments& argumentBlock) const {
  auto* arguments = &argumentBlock;
  try {
    const auto& native = *native_;
    auto pointer = [&](int index) { return static_cast<char*>(arguments->memory[index]) + arguments->offsets[index]; };
    dnnl::engine& engine = cpuEngine();
    dnnl::stream stream(engine);
    dnnl::memory left(native.left, engine, pointer(0));
    dnnl::memory right(native.right, engine, pointer(1));
    dnnl::memory result(native.result, engine, pointer(2));
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_WEIGHTS, right}, {DNNL_ARG_DST, result}};
    if (arguments->count == 4) args.emplace(DNNL_ARG_BIAS, dnnl::memory(native.bias, engine, pointer(3)));
    if (native.roundLeft) {
      // Only the primitive thread uses this scratch matrix.
      static std::vector<uint16_t> scratch;
      size_t needed = native.leftBF16.get_size() / sizeof(uint16_t);
      if (scratch.size() < needed) scratch.resize(needed);
      dnnl::memory rounded(native.leftBF16, engine, scratch.data());
      native.roundLeft->execute(stream, left, rounded);
      args.emplace(DNNL_ARG_SRC, rounded);
      native.product.execute(stream, args);
    } else {
      args.emplace(DNNL_ARG_SRC, left);
      native.product.execute(stream, args);
    }
    stream.wait();
  } catch (const std::exception& error) {
    arguments->status->fail(std::string("MatrixMultiplication failed: ") + error.what());
  } catch (...) {
    arguments->status->fail("MatrixMultiplication failed");
  }
}

void MatrixMultiplication::enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings,
                                   ExecutionStatus& status, cl_event* event) const {
  if (native_) {
    NativeArguments arguments{};
    arguments.self = this;
    arguments.status = &status;
    arguments.count = static_cast<uint32_t>(bindings.size());
    cl_mem memories[4] = {};
    const void* locations[4] = {};
    for (size_t i = 0; i < bindings.size(); ++i) {
      memories[i] = bindings[i].buffer->memory();
      arguments.memory[i] = memories[i];
      arguments.offsets[i] = bindings[i].buffer->memoryOffset() + bindings[i].offset;
      locations[i] = &arguments.memory[i];
    }
    opencl::check(clEnqueueNativeKernel(queue, runNative, &arguments, sizeof arguments, arguments.count, memories,
                                        locations, 0, nullptr, event),
                  "clEnqueueNativeKernel");
    return;
  }
  const auto& d = descriptor_;
  cl_kernel kernel = pipeline_->kernel();
  std::lock_guard lock(pipeline_->enqueueLock());
  cl_uint argument = 0;
  argument = setBindingArguments(kernel, argument, bindings[0]);
  argument = setBindingArguments(kernel, argument, bindings[1]);
  argument = setBindingArguments(kernel, argument, bindings.size() == 4 ? bindings[3] : bindings[2]);
  argument = setBindingArguments(kernel, argument, bindings[2]);
  cl_uint scalars[7] = {static_cast<cl_uint>(d.rows),          static_cast<cl_uint>(d.columns),
                        static_cast<cl_uint>(d.interiorColumns), static_cast<cl_uint>(d.leftRowStride),
                        static_cast<cl_uint>(d.rightRowStride),  static_cast<cl_uint>(d.resultRowStride),
                        bindings.size() == 4 ? 1u : 0u};
  for (cl_uint value : scalars) {
    opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
  }
  auto groups = [](uint64_t extent) {
    uint64_t items = (extent + kBlock - 1) / kBlock;
    return (items + kGroupWidth - 1) / kGroupWidth * kGroupWidth;
  };
  size_t global[3] = {groups(d.columns), groups(d.rows), 1};
  size_t local[3] = {kGroupWidth, kGroupWidth, 1};
  opencl::check(clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, event),
                "clEnqueueNDRangeKernel");
}

}  // namespace mtl
