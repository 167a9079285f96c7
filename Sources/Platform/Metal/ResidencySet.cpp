#include "Platform/Metal/ResidencySet.h"

#include "Platform/Metal/Device.h"

namespace mtl {

std::shared_ptr<ResidencySet> Device::makeResidencySet(const ResidencySetDescriptor& descriptor) {
  return std::make_shared<ResidencySet>(descriptor);
}

ResidencySet::ResidencySet(const ResidencySetDescriptor& descriptor) : label_(descriptor.label) {
  allocations_.reserve(descriptor.initialCapacity);
}

void ResidencySet::addAllocation(std::shared_ptr<Buffer> buffer) {
  std::lock_guard lock(lock_);
  if (buffer && members_.insert(buffer.get()).second) allocations_.emplace_back(std::move(buffer));
}

void ResidencySet::addAllocation(std::shared_ptr<Tensor> tensor) {
  std::lock_guard lock(lock_);
  if (tensor && members_.insert(tensor.get()).second) allocations_.emplace_back(std::move(tensor));
}

void ResidencySet::removeAllAllocations() {
  std::lock_guard lock(lock_);
  allocations_.clear();
  members_.clear();
}

void ResidencySet::commit() {
  std::lock_guard lock(lock_);
  committed_ = allocations_.size();
}

uint64_t ResidencySet::allocationCount() const {
  std::lock_guard lock(lock_);
  return allocations_.size();
}

uint64_t ResidencySet::committedAllocationCount() const {
  std::lock_guard lock(lock_);
  return committed_;
}

bool ResidencySet::containsAllocation(const Buffer& buffer) const {
  std::lock_guard lock(lock_);
  return containsLocked(&buffer);
}

bool ResidencySet::containsAllocation(const Tensor& tensor) const {
  std::lock_guard lock(lock_);
  return containsLocked(&tensor);
}

bool ResidencySet::containsLocked(const void* object) const { return members_.count(object) != 0; }

}  // namespace mtl
