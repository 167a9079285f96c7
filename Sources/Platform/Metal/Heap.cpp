#include "Platform/Metal/Heap.h"

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"

namespace mtl {

namespace {

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

std::string toString(HeapType type) { return type == HeapType::automatic ? "automatic" : "placement"; }

std::shared_ptr<Heap> Device::makeHeap(const HeapDescriptor& descriptor) {
  if (descriptor.size == 0 || descriptor.size > maxBufferLength()) {
    throw Error::layer(ErrorCode::invalidArgument, "makeHeap",
                       "heap size " + std::to_string(descriptor.size) + " is outside 1..." +
                           std::to_string(maxBufferLength()));
  }
  auto storage = makeBufferStorage(*this, descriptor.size, descriptor.storageMode);
  return std::make_shared<Heap>(shared_from_this(), descriptor, std::move(storage));
}

Heap::Heap(std::shared_ptr<Device> device, const HeapDescriptor& descriptor, std::shared_ptr<BufferStorage> storage)
    : device_(std::move(device)),
      storage_(std::move(storage)),
      size_(descriptor.size),
      type_(descriptor.type),
      storageMode_(descriptor.storageMode) {}

uint64_t Heap::availableSize() const {
  std::lock_guard lock(lock_);
  uint64_t used = 0;
  for (const auto& [offset, length] : taken_) used += length;
  return used > size_ ? 0 : size_ - used;
}

std::shared_ptr<Buffer> Heap::makeBuffer(uint64_t length) {
  if (type_ != HeapType::automatic) {
    throw Error::layer(ErrorCode::invalidState, "Heap::makeBuffer", "a placement heap needs an offset");
  }
  if (length == 0) throw Error::layer(ErrorCode::invalidArgument, "Heap::makeBuffer", "a buffer needs at least one byte");
  uint64_t needed = alignUp(length, kAlignment);
  uint64_t offset = 0;
  {
    std::lock_guard lock(lock_);
    bool found = false;
    for (const auto& [start, taken] : taken_) {
      if (start >= offset && start - offset >= needed) {
        found = true;
        break;
      }
      offset = start + taken;
    }
    if (!found && (offset > size_ || size_ - offset < needed)) {
      throw Error::layer(ErrorCode::outOfMemory, "Heap::makeBuffer",
                         "no free range of " + std::to_string(length) + " bytes in a heap of " + std::to_string(size_));
    }
    taken_[offset] = needed;
  }
  auto self = shared_from_this();
  return std::make_shared<Buffer>(device_, storage_, offset, length, storageMode_, false,
                                  [self, offset] { self->releaseRange(offset); });
}

std::shared_ptr<Buffer> Heap::makeBuffer(uint64_t length, uint64_t offset) {
  if (type_ != HeapType::placement) {
    throw Error::layer(ErrorCode::invalidState, "Heap::makeBuffer", "an automatic heap places buffers itself");
  }
  if (length == 0 || offset % kAlignment != 0 || offset > size_ || size_ - offset < length) {
    throw Error::layer(ErrorCode::invalidArgument, "Heap::makeBuffer",
                       "range of " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                           " does not fit a heap of " + std::to_string(size_));
  }
  auto self = shared_from_this();
  return std::make_shared<Buffer>(device_, storage_, offset, length, storageMode_, false, [self] {});
}

void Heap::releaseRange(uint64_t offset) {
  std::lock_guard lock(lock_);
  taken_.erase(offset);
}

}  // namespace mtl
