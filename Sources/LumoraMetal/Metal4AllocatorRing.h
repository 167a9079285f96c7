#pragma once
// The runtime's command allocators: a fixed ring of slots, each leased to one command buffer at a
// time. A lease names its slot and the slot's generation when it was taken; releasing a lease
// whose slot has moved on (a stale or repeated release) does nothing. Thread-safe: one lock
// guards the slots and is held only for a scan or a flag change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mtl {
class CommandAllocator;
}

namespace LumoraMetal {

class Metal4AllocatorRing {
 public:
  struct Slot {
    std::shared_ptr<mtl::CommandAllocator> allocator;
    uint64_t generation = 0;
    bool isInFlight = false;
  };

  struct Lease {
    int64_t index = 0;
    uint64_t generation = 0;
    std::shared_ptr<mtl::CommandAllocator> allocator;
  };

  // One slot per allocator, generation 0, none in flight.
  explicit Metal4AllocatorRing(std::vector<std::shared_ptr<mtl::CommandAllocator>> allocators);

  // The lowest slot not in flight (there is no rotation), with its generation advanced; no value
  // when every slot is in flight. The caller is never made to wait.
  std::optional<Lease> acquire();
  // Frees the lease's slot when it still carries the lease's generation.
  void release(const Lease& lease);

  int64_t capacity() const { return static_cast<int64_t>(slots_.size()); }
  int64_t inFlightCount() const;

 private:
  mutable std::mutex lock_;
  std::vector<Slot> slots_;
};

}  // namespace LumoraMetal
