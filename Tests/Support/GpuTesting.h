#pragma once
// Helpers for tests that run kernels on the real OpenCL device (header-only, so only the test
// programs that include it link the GPU layer).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

namespace TestSupport {

// The system default device; tests need one. LUMORA_OPENCL_DEVICE chooses it (see the README);
// tests must not assume what kind of device it is.
inline std::shared_ptr<mtl::Device> gpuDevice() {
  auto device = mtl::Device::systemDefault();
  if (!device) throw std::runtime_error("no OpenCL device");
  return device;
}

// True when the device runs the layer's native primitives (a CPU device with native kernels).
inline bool runsNativePrimitives(const mtl::Device& device) { return device.isCPU() && device.supportsNativeKernels(); }

inline std::shared_ptr<mtl::Library> compileLibrary(const std::string& source,
                                                    std::optional<mtl::CompileOptions> options = std::nullopt) {
  auto device = gpuDevice();
  return device->makeCompiler({"test", nullptr})->makeLibrary({"test", source, options});
}

inline std::shared_ptr<mtl::ComputePipelineState> makePipeline(const std::shared_ptr<mtl::Library>& library,
                                                               const std::string& function, mtl::Size threads = {}) {
  mtl::ComputePipelineDescriptor descriptor;
  descriptor.label = "test." + function;
  descriptor.function = {function, library};
  descriptor.requiredThreadsPerThreadgroup = threads;
  return library->device()->makeCompiler({"test", nullptr})->makeComputePipelineState(descriptor);
}

// Records one command buffer with `body`, commits it on `queue` and waits for its feedback.
inline mtl::CommitFeedback runCommands(mtl::CommandQueue& queue,
                                       const std::function<void(mtl::ComputeCommandEncoder&)>& body) {
  auto device = queue.device();
  auto buffer = device->makeCommandBuffer();
  buffer->beginCommandBuffer(device->makeCommandAllocator());
  auto encoder = buffer->makeComputeCommandEncoder();
  body(*encoder);
  encoder->endEncoding();
  buffer->endCommandBuffer();
  std::mutex lock;
  std::condition_variable done;
  std::optional<mtl::CommitFeedback> result;
  std::shared_ptr<mtl::CommandBuffer> buffers[] = {buffer};
  queue.commit(buffers, {[&](const mtl::CommitFeedback& feedback) {
                 std::lock_guard guard(lock);
                 result = feedback;
                 done.notify_all();
               }});
  std::unique_lock guard(lock);
  done.wait(guard, [&] { return result.has_value(); });
  return *result;
}

// A shared buffer holding `values` after `padding` zero elements (so operands can start at an
// offset).
template <class T>
std::shared_ptr<mtl::Buffer> bufferOf(const std::shared_ptr<mtl::Device>& device, const std::vector<T>& values,
                                      size_t padding = 0) {
  std::vector<T> padded(padding, T{});
  padded.insert(padded.end(), values.begin(), values.end());
  if (padded.empty()) padded.resize(1);
  return device->makeBuffer(padded.data(), padded.size() * sizeof(T));
}

// `count` elements of type T from a shared buffer, starting at element `first`.
template <class T>
std::vector<T> valuesOf(const std::shared_ptr<mtl::Buffer>& buffer, size_t count, size_t first = 0) {
  std::vector<T> values(count);
  std::memcpy(values.data(), static_cast<const T*>(buffer->contents()) + first, count * sizeof(T));
  return values;
}

// An argument table holding `bindings` in order (buffers at their offsets).
inline std::shared_ptr<mtl::ArgumentTable> tableOf(const std::shared_ptr<mtl::Device>& device,
                                                   std::initializer_list<mtl::BufferBinding> bindings) {
  auto table = device->makeArgumentTable({static_cast<uint32_t>(bindings.size()), true, "test"});
  uint32_t index = 0;
  for (const auto& binding : bindings) table->setBuffer(binding.buffer, binding.offset, index++);
  return table;
}

}  // namespace TestSupport
