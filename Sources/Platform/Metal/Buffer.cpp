#include "Platform/Metal/Buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Metal/Device.h"

namespace mtl {

namespace {

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void checkLength(const Device& device, uint64_t length, const char* call) {
  if (length == 0) throw Error::layer(ErrorCode::invalidArgument, call, "a buffer needs at least one byte");
  if (length > device.maxBufferLength()) {
    throw Error::layer(ErrorCode::invalidArgument, call,
                       std::to_string(length) + " bytes exceed the device's largest buffer of " +
                           std::to_string(device.maxBufferLength()) + " bytes");
  }
}

}  // namespace

BufferStorage::~BufferStorage() {
  memory.reset();
  if (mappedLength != 0 && host != nullptr) ::munmap(host, mappedLength);
  if (deallocator) {
    try {
      deallocator();
    } catch (...) {
      // A deallocator must not throw; a destructor cannot report it.
    }
  }
}

std::shared_ptr<BufferStorage> makeBufferStorage(const Device& device, uint64_t length, StorageMode mode) {
  auto storage = std::make_shared<BufferStorage>();
  cl_int status = CL_SUCCESS;
  if (mode == StorageMode::shared) {
    // Anonymous pages: page-aligned (OpenCL uses them in place) and zero-filled lazily.
    size_t mapped = (length + pageSize() - 1) / pageSize() * pageSize();
    void* host = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) {
      throw Error::layer(ErrorCode::outOfMemory, "makeBuffer",
                         "cannot map " + std::to_string(length) + " bytes: " + std::strerror(errno));
    }
    storage->host = host;
    storage->mappedLength = mapped;
    storage->memory = opencl::Handle<cl_mem>(
        clCreateBuffer(device.clContext(), CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, length, host, &status));
  } else {
    storage->memory =
        opencl::Handle<cl_mem>(clCreateBuffer(device.clContext(), CL_MEM_READ_WRITE, length, nullptr, &status));
  }
  opencl::check(status, "clCreateBuffer");
  return storage;
}

Buffer::Buffer(std::shared_ptr<Device> device, std::shared_ptr<BufferStorage> storage, uint64_t offset, uint64_t length,
               StorageMode storageMode, bool readOnly, std::function<void()> release)
    : device_(std::move(device)),
      storage_(std::move(storage)),
      offset_(offset),
      length_(length),
      storageMode_(storageMode),
      readOnly_(readOnly),
      release_(std::move(release)) {}

Buffer::~Buffer() {
  if (release_) {
    try {
      release_();
    } catch (...) {
      // Returning a heap range does not throw; nothing to report from a destructor.
    }
  }
}

void* Buffer::contents() const {
  if (storage_->host == nullptr) return nullptr;
  return static_cast<char*>(storage_->host) + offset_;
}

std::string Buffer::label() const {
  std::lock_guard lock(labelLock_);
  return label_;
}

void Buffer::setLabel(std::string label) {
  std::lock_guard lock(labelLock_);
  label_ = std::move(label);
}

std::shared_ptr<Buffer> Device::makeBuffer(uint64_t length, ResourceOptions options) {
  checkLength(*this, length, "makeBuffer");
  auto storage = makeBufferStorage(*this, length, options.storageMode);
  return std::make_shared<Buffer>(shared_from_this(), std::move(storage), 0, length, options.storageMode, false);
}

std::shared_ptr<Buffer> Device::makeBuffer(const void* bytes, uint64_t length, ResourceOptions options) {
  auto buffer = makeBuffer(length, options);
  if (buffer->contents() != nullptr) {
    std::memcpy(buffer->contents(), bytes, length);
  } else {
    // Private storage: a blocking write through a short-lived queue of the context.
    cl_int status = CL_SUCCESS;
    opencl::Handle<cl_command_queue> queue(
        clCreateCommandQueueWithProperties(clContext(), clDevice(), nullptr, &status));
    opencl::check(status, "clCreateCommandQueueWithProperties");
    opencl::check(clEnqueueWriteBuffer(queue.get(), buffer->memory(), CL_TRUE, 0, length, bytes, 0, nullptr, nullptr),
                  "clEnqueueWriteBuffer");
  }
  return buffer;
}

std::shared_ptr<Buffer> Device::makeBufferNoCopy(const void* pointer, uint64_t length,
                                                 std::function<void()> deallocator) {
  checkLength(*this, length, "makeBufferNoCopy");
  if (pointer == nullptr || reinterpret_cast<uintptr_t>(pointer) % pageSize() != 0) {
    throw Error::layer(ErrorCode::invalidArgument, "makeBufferNoCopy", "the memory must start on a page boundary");
  }
  auto storage = std::make_shared<BufferStorage>();
  cl_int status = CL_SUCCESS;
  // OpenCL never writes a CL_MEM_READ_ONLY object it uses in place, so the cast is sound.
  storage->memory = opencl::Handle<cl_mem>(clCreateBuffer(
      clContext(), CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, length, const_cast<void*>(pointer), &status));
  opencl::check(status, "clCreateBuffer");
  storage->host = const_cast<void*>(pointer);
  storage->deallocator = std::move(deallocator);
  return std::make_shared<Buffer>(shared_from_this(), std::move(storage), 0, length, StorageMode::shared, true);
}

}  // namespace mtl
