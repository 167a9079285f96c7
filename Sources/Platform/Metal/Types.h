#pragma once
// Small value types shared by the GPU layer.
#include <cstdint>

namespace mtl {

// A three-component size: threadgroup counts or threads per threadgroup.
struct Size {
  int64_t width = 0;
  int64_t height = 0;
  int64_t depth = 0;
  bool operator==(const Size&) const = default;
  // width x height x depth, or 0 when any component is below 1.
  int64_t product() const { return width < 1 || height < 1 || depth < 1 ? 0 : width * height * depth; }
};

// Where a resource's memory lives. Raw values follow Metal's storage modes.
enum class StorageMode : uint32_t {
  // Host-addressable: `contents()` is the memory kernels see.
  shared = 0,
  // Device memory: `contents()` is null; only kernels and primitives touch it.
  private_ = 2,
};

struct ResourceOptions {
  StorageMode storageMode = StorageMode::shared;
  bool operator==(const ResourceOptions&) const = default;
};

// Device families the layer answers for. Every device of the layer offers the Metal 4 model
// (queues, allocators, command buffers, argument tables, residency sets) because the layer
// itself provides it over OpenCL.
enum class GPUFamily : int64_t { metal4 = 5002 };

// What a barrier between dispatches makes visible.
enum class BarrierVisibility { none, device };

// The host media clock (CLOCK_MONOTONIC, seconds): the clock of GPU start and end times.
double hostMediaTime();

}  // namespace mtl
