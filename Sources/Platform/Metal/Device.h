#pragma once
// The device: one OpenCL device with its own context. Every object of the layer is made by a
// device (or by an object a device made) and keeps that device alive.
#include <CL/cl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Types.h"

namespace mtl {

class Buffer;
class Heap;
struct HeapDescriptor;
class Tensor;
struct TensorDescriptor;
struct TensorAttachment;
class CommandQueue;
class CommandAllocator;
class CommandBuffer;
class ArgumentTable;
struct ArgumentTableDescriptor;
class ResidencySet;
struct ResidencySetDescriptor;
class CounterHeap;
struct CounterHeapDescriptor;
class SharedEvent;
class Compiler;
struct CompilerDescriptor;
class PipelineDataSetSerializer;
struct PipelineDataSetSerializerDescriptor;
class Archive;
class NativeKernel;

enum class CounterHeapType : int64_t { timestamp = 1 };

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process's default device. LUMORA_OPENCL_DEVICE chooses it when set: "gpu" or "cpu"
  // (the first device of that type), "<platform>:<device>" (indices in OpenCL's order), or a
  // case-insensitive part of the device name. Unset or empty: the first GPU of any OpenCL
  // platform, else the first device of the first platform. Null when OpenCL offers no device,
  // or when the variable names none (the reason is logged). Made once; later calls return the
  // same object.
  static std::shared_ptr<Device> systemDefault();
  // The device LUMORA_OPENCL_DEVICE's rule picks for `choice` (empty: the default rule).
  // Throws mtl::Error (invalidArgument) naming the choice when no device matches it.
  static std::shared_ptr<Device> choose(const std::string& choice);

  // Opens one OpenCL device (creates its context). Throws mtl::Error.
  static std::shared_ptr<Device> open(cl_platform_id platform, cl_device_id device);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  // A stable 64-bit identity of the device on this machine (OpenCL has no registry): a hash of
  // its platform, name, versions and position.
  uint64_t registryID() const { return registryID_; }
  // The memory a program may keep resident (the device's global memory size).
  uint64_t recommendedMaxWorkingSetSize() const { return globalMemorySize_; }
  uint64_t maxBufferLength() const { return maxBufferLength_; }
  Size maxThreadsPerThreadgroup() const { return maxThreadsPerThreadgroup_; }
  int64_t maxTotalThreadsPerThreadgroup() const { return maxTotalThreadsPerThreadgroup_; }
  uint64_t maxThreadgroupMemoryLength() const { return maxThreadgroupMemoryLength_; }
  bool isCPU() const { return isCPU_; }
  // The device runs host functions in queue order (clEnqueueNativeKernel).
  bool supportsNativeKernels() const { return supportsNativeKernels_; }
  bool supportsFamily(GPUFamily family) const;
  // The layer has no sparse resources.
  bool supportsPlacementSparse() const { return false; }
  // Timestamps are event profiling counters in nanoseconds.
  uint64_t timestampFrequency() const { return 1'000'000'000; }
  uint64_t sizeOfCounterHeapEntry(CounterHeapType type) const;
  // The counter sets the layer offers: only "timestamp".
  std::vector<std::string> counterSets() const { return {"timestamp"}; }
  // Platform, device and driver names and versions: what a compiled program binary depends on.
  const std::string& identity() const { return identity_; }

  // Buffers (Buffer.cpp). Lengths must be at least 1 and at most maxBufferLength().
  std::shared_ptr<Buffer> makeBuffer(uint64_t length, ResourceOptions options = {});
  std::shared_ptr<Buffer> makeBuffer(const void* bytes, uint64_t length, ResourceOptions options = {});
  // A read-only buffer over memory the caller owns (a read-only file mapping), without a copy.
  // `pointer` must be page-aligned; the memory must stay mapped until `deallocator` runs, which
  // happens when the buffer is destroyed. Kernels must never write to such a buffer.
  std::shared_ptr<Buffer> makeBufferNoCopy(const void* pointer, uint64_t length,
                                           std::function<void()> deallocator = {});
  // Heaps (Heap.cpp).
  std::shared_ptr<Heap> makeHeap(const HeapDescriptor& descriptor);
  // Tensors (Tensor.cpp): one that owns its storage, and a view over buffers.
  std::shared_ptr<Tensor> makeTensor(const TensorDescriptor& descriptor);
  std::shared_ptr<Tensor> makeTensor(const TensorDescriptor& descriptor,
                                     const std::vector<TensorAttachment>& attachments);
  // Submission (CommandQueue.cpp, CommandBuffer.cpp).
  std::shared_ptr<CommandQueue> makeCommandQueue();
  std::shared_ptr<CommandAllocator> makeCommandAllocator();
  std::shared_ptr<CommandBuffer> makeCommandBuffer();
  std::shared_ptr<ArgumentTable> makeArgumentTable(const ArgumentTableDescriptor& descriptor);
  std::shared_ptr<ResidencySet> makeResidencySet(const ResidencySetDescriptor& descriptor);
  std::shared_ptr<CounterHeap> makeCounterHeap(const CounterHeapDescriptor& descriptor);
  std::shared_ptr<SharedEvent> makeSharedEvent();
  // Compilation (Compiler.cpp, PipelineArchive.cpp).
  std::shared_ptr<Compiler> makeCompiler(const CompilerDescriptor& descriptor);
  std::shared_ptr<PipelineDataSetSerializer> makePipelineDataSetSerializer(
      const PipelineDataSetSerializerDescriptor& descriptor);
  // Opens a pipeline archive file; throws mtl::Error when it is missing, unreadable or corrupt.
  std::shared_ptr<Archive> makeArchive(const std::filesystem::path& path);

  // The table of native implementations of kernel functions (NativeKernel.h). Binding a name
  // again replaces its implementation; null removes it. Used only on devices that run native
  // kernels. Thread-safe.
  void bindNativeKernel(const std::string& function, std::shared_ptr<const NativeKernel> implementation);
  std::shared_ptr<const NativeKernel> nativeKernel(const std::string& function) const;

  cl_platform_id clPlatform() const { return platform_; }
  cl_device_id clDevice() const { return device_; }
  cl_context clContext() const { return context_.get(); }

 private:
  Device() = default;

  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  opencl::Handle<cl_context> context_;
  std::string name_;
  std::string identity_;
  uint64_t registryID_ = 0;
  uint64_t globalMemorySize_ = 0;
  uint64_t maxBufferLength_ = 0;
  Size maxThreadsPerThreadgroup_;
  int64_t maxTotalThreadsPerThreadgroup_ = 0;
  uint64_t maxThreadgroupMemoryLength_ = 0;
  bool isCPU_ = false;
  bool supportsNativeKernels_ = false;
  mutable std::mutex nativeKernelsLock_;
  std::map<std::string, std::shared_ptr<const NativeKernel>> nativeKernels_;
};

}  // namespace mtl
