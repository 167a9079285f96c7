#pragma once
// An argument table: the resources one dispatch binds, by buffer index. A dispatch snapshots the
// table's entries when it is encoded, so a table may be refilled for the next dispatch.
// Filling a table is not synchronised: fill it before sharing it between threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Metal/Binding.h"

namespace mtl {

struct ArgumentTableDescriptor {
  uint32_t maxBufferBindCount = 0;
  // Entries always start unset; the flag is kept for callers that state it.
  bool initializeBindings = true;
  std::string label;
};

class ArgumentTable {
 public:
  explicit ArgumentTable(const ArgumentTableDescriptor& descriptor);

  const std::string& label() const { return label_; }
  uint32_t maxBufferBindCount() const { return static_cast<uint32_t>(bindings_.size()); }

  // Binds `buffer` at byte `offset` (below its length) to entry `index`. Throws mtl::Error.
  void setBuffer(std::shared_ptr<Buffer> buffer, uint64_t offset, uint32_t index);
  // Binds a tensor to entry `index`. Throws mtl::Error.
  void setTensor(std::shared_ptr<Tensor> tensor, uint32_t index);
  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  void checkIndex(uint32_t index, const char* call) const;

  std::string label_;
  std::vector<Binding> bindings_;
};

}  // namespace mtl
