#pragma once
// The GPU face of one weight archive file: archive entries become buffers that alias the
// read-only file mapping (no copy; whole pages), native int4 entries become two-dimensional
// tensor views with their E8M0 scale plane. One instance per archive file and device; any
// thread may call any operation.
//
// Ownership: the archive holds its reader; every no-copy buffer also holds the reader through
// its deallocator, so the mapping outlives each buffer made over it, also after eviction or
// after the archive itself is gone.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraMetal/LumoraMetalWeightArchiveError.h"
#include "LumoraWeights/LumoraWeightArchiveEntry.h"

namespace mtl {
class Buffer;
class Device;
class Tensor;
}  // namespace mtl

namespace LumoraWeights {
class LumoraWeightArchiveReader;
}

namespace LumoraMetal {

// One archive entry on the GPU: byte 0 of `buffer` is byte 0 of the entry's payload, and the
// buffer holds at least the payload's length.
struct LumoraMetalWeight {
  LumoraWeights::LumoraWeightArchiveEntry entry;
  std::shared_ptr<mtl::Buffer> buffer;
};

class LumoraMetalWeightArchive {
 public:
  // The suffix of the label of a buffer that holds a copy of its payload.
  static constexpr const char* kCopiedSuffix = ".copied";

  // `reader` and `device` must not be null.
  LumoraMetalWeightArchive(std::shared_ptr<const LumoraWeights::LumoraWeightArchiveReader> reader,
                           std::shared_ptr<mtl::Device> device, bool closedNaming);
  // Opens the archive; the reader's LumoraWeightArchiveError propagates unchanged.
  LumoraMetalWeightArchive(const std::filesystem::path& url, std::shared_ptr<mtl::Device> device, bool closedNaming);
  LumoraMetalWeightArchive(const LumoraMetalWeightArchive&) = delete;
  LumoraMetalWeightArchive& operator=(const LumoraMetalWeightArchive&) = delete;

  // The closed key form of `name` when the archive uses closed naming, else `name` itself.
  std::string storedName(std::string_view name) const;

  // The cached weight, or a new one made and cached. Throws the reader's invalidName,
  // integerOverflow or invalidPayloadRange, or LumoraMetalWeightArchiveError.
  LumoraMetalWeight weight(std::string_view name);
  // The cached tensor view of a two-dimensional native int4 weight (group 32, u8 scales), or a
  // new one. Another entry throws emptyTensor (its weight buffer stays cached).
  std::shared_ptr<mtl::Tensor> nativeInt4Tensor(std::string_view name);
  // weight(named:) for each name in order; the first error stops and propagates.
  void preload(const std::vector<std::string>& names);

  // Stored names of the cached weights, ascending.
  std::vector<std::string> residentBufferNames() const;
  std::int64_t residentBufferCount() const;
  // Drops the cached weights and tensor views; later lookups make new buffers.
  void evictResidentBuffers();

  const std::shared_ptr<const LumoraWeights::LumoraWeightArchiveReader>& reader() const { return reader_; }
  const std::shared_ptr<mtl::Device>& device() const { return device_; }
  bool closedNaming() const { return closedNaming_; }
  std::int64_t pageSize() const { return pageSize_; }

  // Test hook: treat every no-copy request as refused by the device, so the copy path runs.
  void setNoCopyRefusedForTesting(bool refused) { noCopyRefused_ = refused; }

 private:
  std::shared_ptr<mtl::Buffer> makeBuffer(const std::uint8_t* start, std::int64_t rounded,
                                          const LumoraWeights::LumoraWeightArchiveEntry& entry, std::int64_t length,
                                          const std::string& key) const;

  std::shared_ptr<const LumoraWeights::LumoraWeightArchiveReader> reader_;
  std::shared_ptr<mtl::Device> device_;
  bool closedNaming_;
  std::int64_t pageSize_;
  std::atomic<bool> noCopyRefused_{false};
  // Guards the two caches and nothing else; never held across entry lookup or buffer creation.
  mutable std::mutex lock_;
  std::map<std::string, LumoraMetalWeight> buffers_;
  std::map<std::string, std::shared_ptr<mtl::Tensor>> nativeInt4Tensors_;
};

}  // namespace LumoraMetal
