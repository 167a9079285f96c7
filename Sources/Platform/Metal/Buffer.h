#pragma once
// A buffer: a range of device memory. Shared buffers are page-aligned host allocations that
// OpenCL uses in place (CL_MEM_USE_HOST_PTR), so `contents()` is the memory kernels see.
#include <CL/cl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Types.h"

namespace mtl {

class Device;

// The OpenCL memory object behind one or more buffers (several when they are placed in a heap),
// with the host memory it uses. Internal to the layer.
struct BufferStorage {
  opencl::Handle<cl_mem> memory;
  void* host = nullptr;         // host address of byte 0, or null for private storage
  size_t mappedLength = 0;      // length of an anonymous mapping the storage owns, else 0
  std::function<void()> deallocator;  // runs after the memory object is released
  BufferStorage() = default;
  BufferStorage(const BufferStorage&) = delete;
  BufferStorage& operator=(const BufferStorage&) = delete;
  ~BufferStorage();
};

class Buffer {
 public:
  // Made by Device and Heap; `release` (optional) runs on destruction.
  Buffer(std::shared_ptr<Device> device, std::shared_ptr<BufferStorage> storage, uint64_t offset, uint64_t length,
         StorageMode storageMode, bool readOnly, std::function<void()> release = {});
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint64_t length() const { return length_; }
  // Host address of the buffer's first byte; null for private storage.
  void* contents() const;
  StorageMode storageMode() const { return storageMode_; }
  // True for no-copy buffers over read-only memory: kernels must not write them.
  bool isReadOnly() const { return readOnly_; }
  std::string label() const;
  void setLabel(std::string label);
  const std::shared_ptr<Device>& device() const { return device_; }

  // The OpenCL memory object and this buffer's byte offset inside it (non-zero for buffers
  // placed in a heap). Kernel arguments are built from both.
  cl_mem memory() const { return storage_->memory.get(); }
  uint64_t memoryOffset() const { return offset_; }

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<BufferStorage> storage_;
  uint64_t offset_;
  uint64_t length_;
  StorageMode storageMode_;
  bool readOnly_;
  std::function<void()> release_;
  mutable std::mutex labelLock_;
  std::string label_;
};

// Allocates the storage of a buffer or heap of `length` bytes on `device`. Internal.
std::shared_ptr<BufferStorage> makeBufferStorage(const Device& device, uint64_t length, StorageMode mode);

}  // namespace mtl
