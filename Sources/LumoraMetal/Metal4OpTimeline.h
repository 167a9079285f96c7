#pragma once
// Per-operation GPU times of one commit, for performance work. When LUMORA_PROBE_OP_TIMESTAMPS
// is "1", each commit makes a timeline: a timestamp counter heap with one entry more than the
// commit has operations; the encoder writes entry 0 before the first dispatch and entry i + 1
// after dispatch i. Once the GPU has finished, the heap resolves into one sample per operation
// naming its kernel and grid. A timeline belongs to one commit and is dropped with it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "Platform/Metal/Types.h"

namespace mtl {
class ComputeCommandEncoder;
class CounterHeap;
class Device;
}  // namespace mtl

namespace LumoraMetal {

// The timeline's failures. They have no sentence of their own; what() is a short technical text.
class Metal4OpTimelineError : public LumoraCore::Error {
 public:
  enum class Kind {
    invalidEntrySize,    // value: the entry size
    shortResolve,        // expected, actual: byte counts
    invalidTimestamp,    // value: the operation index
    missingFunction,     // value: the operation index; label: the commit label
    invalidShape,
    invalidFrequency,
    invalidGPUInterval,
  };

  static Metal4OpTimelineError invalidEntrySize(int64_t size);
  static Metal4OpTimelineError shortResolve(int64_t expected, int64_t actual);
  static Metal4OpTimelineError invalidTimestamp(int64_t index);
  static Metal4OpTimelineError missingFunction(int64_t index, std::optional<std::string> label);
  static Metal4OpTimelineError invalidShape();
  static Metal4OpTimelineError invalidFrequency();
  static Metal4OpTimelineError invalidGPUInterval();

  Kind kind() const { return kind_; }
  int64_t value() const { return value_; }
  int64_t expected() const { return expected_; }
  int64_t actual() const { return actual_; }
  const std::optional<std::string>& label() const { return label_; }
  bool operator==(const Metal4OpTimelineError& other) const;

 private:
  Metal4OpTimelineError(Kind kind, std::string text);
  Kind kind_;
  int64_t value_ = 0;
  int64_t expected_ = 0;
  int64_t actual_ = 0;
  std::optional<std::string> label_;
};

class Metal4OpTimeline {
 public:
  struct Sample {
    int64_t index = 0;
    std::string function;
    std::string grid;
    double seconds = 0;
    uint64_t beginTick = 0;
    uint64_t endTick = 0;
    uint64_t ticksPerSecond = 0;
    bool operator==(const Sample&) const = default;
  };

  // True exactly when LUMORA_PROBE_OP_TIMESTAMPS is "1" in the process environment, read on
  // first use and kept for the life of the process.
  static bool isEnabled();
  // The same rule over a given environment.
  static bool isEnabled(const std::map<std::string, std::string>& environment);
  // Threadgroup counts as "<width>x<height>x<depth>".
  static std::string gridText(mtl::Size threadgroups);

  // One kernel name and one grid text per operation, at least one. Throws invalidShape,
  // invalidFrequency, invalidEntrySize, or Metal4RuntimeError::resourceCreationFailed (buffer)
  // when the heap cannot be made.
  Metal4OpTimeline(mtl::Device& device, std::vector<std::string> functions, std::vector<std::string> grids);

  // Records a precise timestamp into heap entry `index`.
  void writeTimestamp(mtl::ComputeCommandEncoder& encoder, int64_t index) const;
  // The samples, in operation order, once the commit's GPU work is complete; `gpuSeconds` is the
  // commit's GPU interval, which must be finite and above 0 (it is used for nothing else).
  std::vector<Sample> samples(double gpuSeconds) const;

  // Decodes resolved heap bytes (no value: the resolve gave no data). Tick i is the native
  // unsigned 64-bit value in the first 8 bytes of entry i; the rest of an entry is ignored.
  static std::vector<Sample> decode(const std::optional<std::vector<uint8_t>>& bytes, int64_t count, int64_t entryBytes,
                                    uint64_t ticksPerSecond, std::span<const std::string> functions,
                                    std::span<const std::string> grids);

  const std::shared_ptr<mtl::CounterHeap>& heap() const { return heap_; }
  int64_t entryBytes() const { return entryBytes_; }
  uint64_t ticksPerSecond() const { return ticksPerSecond_; }
  const std::vector<std::string>& functions() const { return functions_; }
  const std::vector<std::string>& grids() const { return grids_; }
  // Heap entries: operations + 1.
  int64_t count() const { return count_; }

 private:
  std::shared_ptr<mtl::CounterHeap> heap_;
  int64_t entryBytes_ = 0;
  uint64_t ticksPerSecond_ = 0;
  std::vector<std::string> functions_;
  std::vector<std::string> grids_;
  int64_t count_ = 0;
};

}  // namespace LumoraMetal
