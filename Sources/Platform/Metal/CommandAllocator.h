#pragma once
// A command allocator: where command buffers record. Recorded lists live in the command
// buffers themselves, so the allocator only counts what was recorded since its last reset.
#include <atomic>
#include <cstdint>

namespace mtl {

class CommandAllocator {
 public:
  void reset() { allocatedSize_ = 0; }
  uint64_t allocatedSize() const { return allocatedSize_; }
  void noteAllocation(uint64_t bytes) { allocatedSize_ += bytes; }

 private:
  std::atomic<uint64_t> allocatedSize_{0};
};

}  // namespace mtl
