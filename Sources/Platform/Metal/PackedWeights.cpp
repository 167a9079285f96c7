#include "Platform/Metal/PackedWeights.h"

#include <mutex>
#include <vector>

#include "Platform/Metal/Buffer.h"

namespace mtl {

namespace {

struct Entry {
  std::weak_ptr<Buffer> buffer;
  uint64_t serial = 0;
  uint64_t offset = 0;
  dnnl::memory::desc packedDescriptor;
  std::shared_ptr<PackedWeights> weights;
};

std::mutex& cacheLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::vector<Entry>& cacheEntries() {
  static auto* entries = new std::vector<Entry>();
  return *entries;
}

}  // namespace

dnnl::engine& cpuEngine() {
  static dnnl::engine* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

const dnnl::memory& PackedWeights::prepare(void* source) {
  if (!packed) {
    dnnl::stream stream(cpuEngine());
    dnnl::memory from(plain, cpuEngine(), source);
    dnnl::reorder(from, memory).execute(stream, from, memory);
    stream.wait();
    packed = true;
  }
  return memory;
}

std::shared_ptr<PackedWeights> packedWeights(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                             const dnnl::memory::desc& plain, const dnnl::memory::desc& packed) {
  std::lock_guard lock(cacheLock());
  auto& entries = cacheEntries();
  std::erase_if(entries, [](const Entry& entry) { return entry.buffer.expired(); });
  for (const auto& entry : entries) {
    if (entry.serial == buffer->serial() && entry.offset == offset && entry.weights->plain == plain &&
        entry.packedDescriptor == packed) {
      return entry.weights;
    }
  }
  auto weights = std::make_shared<PackedWeights>();
  weights->plain = plain;
  weights->memory = dnnl::memory(packed, cpuEngine());
  entries.push_back(Entry{buffer, buffer->serial(), offset, packed, weights});
  return weights;
}

size_t packedWeightEntryCount() {
  std::lock_guard lock(cacheLock());
  auto& entries = cacheEntries();
  std::erase_if(entries, [](const Entry& entry) { return entry.buffer.expired(); });
  return entries.size();
}

}  // namespace mtl
