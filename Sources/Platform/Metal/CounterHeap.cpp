#include "Platform/Metal/CounterHeap.h"

#include <cstring>

#include "Platform/Metal/Error.h"

namespace mtl {

std::shared_ptr<CounterHeap> Device::makeCounterHeap(const CounterHeapDescriptor& descriptor) {
  if (descriptor.type != CounterHeapType::timestamp) {
    throw Error::layer(ErrorCode::unsupported, "makeCounterHeap", "only timestamp heaps exist");
  }
  if (descriptor.count == 0) {
    throw Error::layer(ErrorCode::invalidArgument, "makeCounterHeap", "a counter heap needs at least one entry");
  }
  return std::make_shared<CounterHeap>(descriptor);
}

CounterHeap::CounterHeap(const CounterHeapDescriptor& descriptor) : type_(descriptor.type), ticks_(descriptor.count, 0) {}

std::vector<uint8_t> CounterHeap::resolveCounterRange(uint64_t first, uint64_t count) const {
  std::lock_guard lock(lock_);
  if (first > ticks_.size() || ticks_.size() - first < count) {
    throw Error::layer(ErrorCode::invalidArgument, "CounterHeap::resolveCounterRange",
                       "range " + std::to_string(first) + "+" + std::to_string(count) + " leaves a heap of " +
                           std::to_string(ticks_.size()) + " entries");
  }
  std::vector<uint8_t> bytes(count * sizeof(uint64_t));
  if (count > 0) std::memcpy(bytes.data(), ticks_.data() + first, bytes.size());
  return bytes;
}

void CounterHeap::setTick(uint64_t index, uint64_t tick) {
  std::lock_guard lock(lock_);
  if (index < ticks_.size()) ticks_[index] = tick;
}

}  // namespace mtl
