#include "Platform/Metal/NativePrimitive.h"

#include <algorithm>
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
struct NativeArguments {
  const NativeRunner* runner;
  ExecutionStatus* status;
  const void* context;
  uint32_t count;
  void* memory[kMaxNativeBindings];     // one entry per distinct memory object
  uint32_t slot[kMaxNativeBindings];    // binding i uses memory[slot[i]]
  uint64_t offsets[kMaxNativeBindings];
};

void runNativeArguments(void* raw) {
  auto* arguments = static_cast<NativeArguments*>(raw);
  PrimitiveThread::shared().run([arguments] {
    try {
      char* pointers[kMaxNativeBindings] = {};
      for (uint32_t i = 0; i < arguments->count; ++i) {
        pointers[i] = static_cast<char*>(arguments->memory[arguments->slot[i]]) + arguments->offsets[i];
      }
      arguments->runner->runNative(std::span<char* const>(pointers, arguments->count), arguments->context);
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
  // Each distinct memory object is listed once, in ascending handle order: PoCL pairs the
  // objects with their locations after ordering them that way, and a repeated object (a
  // residual that is the result itself) must not be listed twice.
  std::vector<cl_mem> distinct;
  for (const auto& binding : bindings) distinct.push_back(binding.buffer->memory());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const void* locations[kMaxNativeBindings] = {};
  for (size_t k = 0; k < distinct.size(); ++k) {
    arguments.memory[k] = distinct[k];
    locations[k] = &arguments.memory[k];
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    auto found = std::lower_bound(distinct.begin(), distinct.end(), bindings[i].buffer->memory());
    arguments.slot[i] = static_cast<uint32_t>(found - distinct.begin());
    arguments.offsets[i] = bindings[i].buffer->memoryOffset() + bindings[i].offset;
  }
  auto objects = static_cast<cl_uint>(distinct.size());
  opencl::check(clEnqueueNativeKernel(queue, runNativeArguments, &arguments, sizeof arguments, objects,
                                      objects ? distinct.data() : nullptr, objects ? locations : nullptr, 0, nullptr,
                                      event),
                "clEnqueueNativeKernel");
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
