#pragma once
// A timestamp heap: entries that the queue fills with the device's clock (nanoseconds, see
// Device::timestampFrequency) when a command buffer that wrote them completes. Entries never
// written read as 0.
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Metal/Device.h"

namespace mtl {

struct CounterHeapDescriptor {
  CounterHeapType type = CounterHeapType::timestamp;
  uint64_t count = 0;
};

class CounterHeap {
 public:
  explicit CounterHeap(const CounterHeapDescriptor& descriptor);
  CounterHeapType type() const { return type_; }
  uint64_t count() const { return static_cast<uint64_t>(ticks_.size()); }
  // Entries [first, first + count) as bytes, 8 per entry in native byte order. Throws mtl::Error
  // when the range leaves the heap.
  std::vector<uint8_t> resolveCounterRange(uint64_t first, uint64_t count) const;
  // Stores a tick (the queue does this on completion).
  void setTick(uint64_t index, uint64_t tick);

 private:
  CounterHeapType type_;
  mutable std::mutex lock_;
  std::vector<uint64_t> ticks_;
};

}  // namespace mtl
