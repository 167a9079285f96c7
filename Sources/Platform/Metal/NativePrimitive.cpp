#include "Platform/Metal/NativePrimitive.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Primitive.h"

namespace mtl {

namespace {

// The one thread on which every native primitive runs. oneDNN parallelises with OpenMP, which
// keeps a pool of threads per calling thread; the OpenCL runtime may run native kernels on any
// of its worker threads, and several pools would then compete for the cores.
class PrimitiveThread {
 public:
  static PrimitiveThread& shared() {
    static auto* instance = new PrimitiveThread();  // lives for the process
    return *instance;
  }

  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == threadID_) {
      job();  // a native function that needs another native step runs it in place
      return;
    }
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
    std::thread worker([this] { loop(); });
    threadID_ = worker.get_id();
    worker.detach();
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
  std::thread::id threadID_;
};

// Copied by OpenCL into its own argument block; the memory handles are replaced by host
// addresses before the function runs.
// Copied by OpenCL into its own argument block. Every binding is passed by host address: the
// memory-object list of clEnqueueNativeKernel is not used, because PoCL pairs its objects with
// their locations in an order of its own (not the caller's), which handed a function the wrong
// buffers.
struct NativeArguments {
  const NativeRunner* runner;
  ExecutionStatus* status;
  const void* context;
  uint32_t count;
  char* pointers[kMaxNativeBindings];
};

void runNativeArguments(void* raw) {
  auto* arguments = static_cast<NativeArguments*>(raw);
  PrimitiveThread::shared().run([arguments] {
    try {
      arguments->runner->runNative(std::span<char* const>(arguments->pointers, arguments->count), arguments->context);
    } catch (const std::exception& error) {
      arguments->status->fail(arguments->runner->runnerName() + " failed: " + error.what());
    } catch (...) {
      arguments->status->fail(arguments->runner->runnerName() + " failed");
    }
  });
}

}  // namespace

void enqueueNative(cl_command_queue queue, const NativeRunner& runner, std::span<const BufferBinding> bindings,
                   ExecutionStatus& status, const void* context, cl_event* event) {
  if (bindings.size() > kMaxNativeBindings) {
    throw Error::layer(ErrorCode::invalidArgument, "enqueueNative",
                       std::to_string(bindings.size()) + " bindings exceed the limit of " +
                           std::to_string(kMaxNativeBindings));
  }
  NativeArguments arguments{};
  arguments.runner = &runner;
  arguments.status = &status;
  arguments.context = context;
  arguments.count = static_cast<uint32_t>(bindings.size());
  // Shared buffers are host memory the device uses in place. A buffer without host memory is
  // mapped for the native function (in queue order, so after the commands before it) and
  // unmapped after it.
  std::vector<std::pair<cl_mem, void*>> mapped;
  auto unmapAll = [&] {
    for (auto& [memory, pointer] : mapped) {
      cl_int unmapStatus = clEnqueueUnmapMemObject(queue, memory, pointer, 0, nullptr, nullptr);
      if (unmapStatus != CL_SUCCESS) opencl::logReleaseFailure(unmapStatus, "clEnqueueUnmapMemObject");
    }
  };
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Buffer& buffer = *bindings[i].buffer;
    if (void* host = buffer.contents()) {
      arguments.pointers[i] = static_cast<char*>(host) + bindings[i].offset;
      continue;
    }
    cl_int mapStatus = CL_SUCCESS;
    void* pointer = clEnqueueMapBuffer(queue, buffer.memory(), CL_FALSE, CL_MAP_READ | CL_MAP_WRITE,
                                       buffer.memoryOffset(), buffer.length(), 0, nullptr, nullptr, &mapStatus);
    if (mapStatus != CL_SUCCESS) {
      unmapAll();
      opencl::check(mapStatus, "clEnqueueMapBuffer");
    }
    mapped.emplace_back(buffer.memory(), pointer);
    arguments.pointers[i] = static_cast<char*>(pointer) + bindings[i].offset;
  }
  cl_int enqueued = clEnqueueNativeKernel(queue, runNativeArguments, &arguments, sizeof arguments, 0, nullptr, nullptr,
                                          0, nullptr, event);
  unmapAll();
  opencl::check(enqueued, "clEnqueueNativeKernel");
}

void runOnPrimitiveThread(const std::function<void()>& job) {
  std::exception_ptr failure;
  PrimitiveThread::shared().run([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mtl
