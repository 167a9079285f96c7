#pragma once
// Internal to the layer's native primitives: the oneDNN CPU engine, and weights packed once
// into oneDNN's blocked layouts.
//
// The packed-weight cache is process-wide: an entry is keyed by the weight buffer's serial (an
// address could be reused by a new buffer, a serial cannot), the byte offset, and the plain and
// packed layouts; it lives while its buffer lives (expired entries are dropped on each lookup).
// Entries are filled on the primitive thread, in queue order, the first time a product runs
// over them; only that thread touches `memory` and `packed`.
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <memory>

namespace mtl {

class Buffer;

dnnl::engine& cpuEngine();

struct PackedWeights {
  dnnl::memory::desc plain;
  dnnl::memory memory;  // the packed copy (allocated by oneDNN)
  bool packed = false;
  // Packs from `source` (the plain weights' host address) on first use; returns the packed memory.
  const dnnl::memory& prepare(void* source);
};

// The entry for `buffer` at `offset` with the given layouts, made when missing.
std::shared_ptr<PackedWeights> packedWeights(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                             const dnnl::memory::desc& plain, const dnnl::memory::desc& packed);
size_t packedWeightEntryCount();

}  // namespace mtl
