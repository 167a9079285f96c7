#include "LumoraMetal/Metal4AllocatorRing.h"

namespace LumoraMetal {

Metal4AllocatorRing::Metal4AllocatorRing(std::vector<std::shared_ptr<mtl::CommandAllocator>> allocators) {
  slots_.reserve(allocators.size());
  for (auto& allocator : allocators) slots_.push_back(Slot{std::move(allocator), 0, false});
}

std::optional<Metal4AllocatorRing::Lease> Metal4AllocatorRing::acquire() {
  std::lock_guard lock(lock_);
  for (size_t index = 0; index < slots_.size(); ++index) {
    Slot& slot = slots_[index];
    if (slot.isInFlight) continue;
    slot.generation += 1;
    slot.isInFlight = true;
    return Lease{static_cast<int64_t>(index), slot.generation, slot.allocator};
  }
  return std::nullopt;
}

void Metal4AllocatorRing::release(const Lease& lease) {
  std::lock_guard lock(lock_);
  if (lease.index < 0 || lease.index >= static_cast<int64_t>(slots_.size())) return;
  Slot& slot = slots_[static_cast<size_t>(lease.index)];
  if (slot.generation == lease.generation) slot.isInFlight = false;
}

int64_t Metal4AllocatorRing::inFlightCount() const {
  std::lock_guard lock(lock_);
  int64_t count = 0;
  for (const auto& slot : slots_) count += slot.isInFlight ? 1 : 0;
  return count;
}

}  // namespace LumoraMetal
