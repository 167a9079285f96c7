#pragma once
// A residency set: the allocations a command buffer uses. OpenCL makes memory resident by
// itself, so the set is bookkeeping; it keeps its allocations alive while it holds them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace mtl {

class Buffer;
class Tensor;

struct ResidencySetDescriptor {
  std::string label;
  uint64_t initialCapacity = 0;
};

class ResidencySet {
 public:
  explicit ResidencySet(const ResidencySetDescriptor& descriptor);

  const std::string& label() const { return label_; }
  void addAllocation(std::shared_ptr<Buffer> buffer);
  void addAllocation(std::shared_ptr<Tensor> tensor);
  void removeAllAllocations();
  // Makes the added allocations the committed ones.
  void commit();
  // Allocations added (committed or not) and allocations as of the last commit.
  uint64_t allocationCount() const;
  uint64_t committedAllocationCount() const;
  bool containsAllocation(const Buffer& buffer) const;
  bool containsAllocation(const Tensor& tensor) const;

 private:
  using Allocation = std::variant<std::shared_ptr<Buffer>, std::shared_ptr<Tensor>>;
  bool containsLocked(const void* object) const;
  std::string label_;
  mutable std::mutex lock_;
  std::vector<Allocation> allocations_;
  std::unordered_set<const void*> members_;
  uint64_t committed_ = 0;
};

}  // namespace mtl
