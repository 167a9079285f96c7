#pragma once
// A heap: one buffer's storage from which buffers are placed. An automatic heap finds room
// itself (first fit, reusing the ranges of destroyed buffers); a placement heap puts a buffer at
// the offset the caller names. Buffers keep their heap alive.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Metal/Types.h"

namespace mtl {

class Buffer;
class Device;
struct BufferStorage;

enum class HeapType : int64_t { automatic = 0, placement = 1 };

// "automatic" or "placement".
std::string toString(HeapType type);

struct HeapDescriptor {
  uint64_t size = 0;
  StorageMode storageMode = StorageMode::private_;
  HeapType type = HeapType::automatic;
};

class Heap : public std::enable_shared_from_this<Heap> {
 public:
  // Buffers in a heap start on this alignment.
  static constexpr uint64_t kAlignment = 256;

  Heap(std::shared_ptr<Device> device, const HeapDescriptor& descriptor, std::shared_ptr<BufferStorage> storage);
  uint64_t size() const { return size_; }
  HeapType type() const { return type_; }
  StorageMode storageMode() const { return storageMode_; }
  // Bytes not taken by live buffers (automatic heaps; fragmentation may prevent using all).
  uint64_t availableSize() const;

  // Automatic heaps: places a buffer of `length` bytes; throws mtl::Error (outOfMemory) when no
  // free range is large enough.
  std::shared_ptr<Buffer> makeBuffer(uint64_t length);
  // Placement heaps: a buffer at `offset` (a multiple of kAlignment); the caller keeps buffers
  // from overlapping, as with any placement heap. Throws when the range leaves the heap.
  std::shared_ptr<Buffer> makeBuffer(uint64_t length, uint64_t offset);

 private:
  void releaseRange(uint64_t offset);

  std::shared_ptr<Device> device_;
  std::shared_ptr<BufferStorage> storage_;
  uint64_t size_;
  HeapType type_;
  StorageMode storageMode_;
  mutable std::mutex lock_;
  std::map<uint64_t, uint64_t> taken_;  // offset -> aligned length, automatic heaps only
};

}  // namespace mtl
