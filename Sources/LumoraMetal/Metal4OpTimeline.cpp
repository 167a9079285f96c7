#include "LumoraMetal/Metal4OpTimeline.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LumoraMetal/Metal4RuntimeError.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/CounterHeap.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

Metal4OpTimelineError::Metal4OpTimelineError(Kind kind, std::string text) : LumoraCore::Error(std::move(text)), kind_(kind) {}

Metal4OpTimelineError Metal4OpTimelineError::invalidEntrySize(int64_t size) {
  Metal4OpTimelineError error(Kind::invalidEntrySize,
                              "The timestamp heap entry of " + std::to_string(size) + " bytes is below 8 bytes.");
  error.value_ = size;
  return error;
}

Metal4OpTimelineError Metal4OpTimelineError::shortResolve(int64_t expected, int64_t actual) {
  Metal4OpTimelineError error(Kind::shortResolve, "The timestamp heap resolved to " + std::to_string(actual) +
                                                      " bytes; expected " + std::to_string(expected) + ".");
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

Metal4OpTimelineError Metal4OpTimelineError::invalidTimestamp(int64_t index) {
  Metal4OpTimelineError error(Kind::invalidTimestamp,
                              "The timestamps around operation " + std::to_string(index) + " are unusable.");
  error.value_ = index;
  return error;
}

Metal4OpTimelineError Metal4OpTimelineError::missingFunction(int64_t index, std::optional<std::string> label) {
  Metal4OpTimelineError error(Kind::missingFunction, "The kernel of operation " + std::to_string(index) + " of commit " +
                                                         label.value_or("-") + " has no known function name.");
  error.value_ = index;
  error.label_ = std::move(label);
  return error;
}

Metal4OpTimelineError Metal4OpTimelineError::invalidShape() {
  return Metal4OpTimelineError(Kind::invalidShape,
                               "A timeline needs at least one operation and one grid per kernel name.");
}

Metal4OpTimelineError Metal4OpTimelineError::invalidFrequency() {
  return Metal4OpTimelineError(Kind::invalidFrequency, "The device reports a timestamp frequency of 0.");
}

Metal4OpTimelineError Metal4OpTimelineError::invalidGPUInterval() {
  return Metal4OpTimelineError(Kind::invalidGPUInterval, "The commit's GPU interval is not a finite number above 0.");
}

bool Metal4OpTimelineError::operator==(const Metal4OpTimelineError& other) const {
  return kind_ == other.kind_ && value_ == other.value_ && expected_ == other.expected_ && actual_ == other.actual_ &&
         label_ == other.label_;
}

bool Metal4OpTimeline::isEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("LUMORA_PROBE_OP_TIMESTAMPS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

bool Metal4OpTimeline::isEnabled(const std::map<std::string, std::string>& environment) {
  auto it = environment.find("LUMORA_PROBE_OP_TIMESTAMPS");
  return it != environment.end() && it->second == "1";
}

std::string Metal4OpTimeline::gridText(mtl::Size threadgroups) {
  return std::to_string(threadgroups.width) + "x" + std::to_string(threadgroups.height) + "x" +
         std::to_string(threadgroups.depth);
}

Metal4OpTimeline::Metal4OpTimeline(mtl::Device& device, std::vector<std::string> functions, std::vector<std::string> grids) {
  if (functions.empty() || functions.size() != grids.size()) throw Metal4OpTimelineError::invalidShape();
  ticksPerSecond_ = device.timestampFrequency();
  if (ticksPerSecond_ == 0) throw Metal4OpTimelineError::invalidFrequency();
  count_ = static_cast<int64_t>(functions.size()) + 1;
  try {
    heap_ = device.makeCounterHeap({mtl::CounterHeapType::timestamp, static_cast<uint64_t>(count_)});
  } catch (const mtl::Error& error) {
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::buffer, std::nullopt, std::nullopt,
                                                     "makeCounterHeap(timestamp): " + error.description());
  }
  entryBytes_ = static_cast<int64_t>(device.sizeOfCounterHeapEntry(mtl::CounterHeapType::timestamp));
  if (entryBytes_ < 8) throw Metal4OpTimelineError::invalidEntrySize(entryBytes_);
  functions_ = std::move(functions);
  grids_ = std::move(grids);
}

void Metal4OpTimeline::writeTimestamp(mtl::ComputeCommandEncoder& encoder, int64_t index) const {
  encoder.writeTimestamp(heap_, static_cast<uint64_t>(index));
}

std::vector<Metal4OpTimeline::Sample> Metal4OpTimeline::samples(double gpuSeconds) const {
  if (!std::isfinite(gpuSeconds) || !(gpuSeconds > 0)) throw Metal4OpTimelineError::invalidGPUInterval();
  std::optional<std::vector<uint8_t>> bytes;
  try {
    bytes = heap_->resolveCounterRange(0, static_cast<uint64_t>(count_));
  } catch (const mtl::Error&) {
    bytes.reset();
  }
  return decode(bytes, count_, entryBytes_, ticksPerSecond_, functions_, grids_);
}

std::vector<Metal4OpTimeline::Sample> Metal4OpTimeline::decode(const std::optional<std::vector<uint8_t>>& bytes,
                                                               int64_t count, int64_t entryBytes, uint64_t ticksPerSecond,
                                                               std::span<const std::string> functions,
                                                               std::span<const std::string> grids) {
  int64_t expected = count * entryBytes;
  if (!bytes) throw Metal4OpTimelineError::shortResolve(expected, 0);
  if (static_cast<int64_t>(bytes->size()) < expected) {
    throw Metal4OpTimelineError::shortResolve(expected, static_cast<int64_t>(bytes->size()));
  }
  auto tick = [&](int64_t entry) {
    uint64_t value = 0;
    std::memcpy(&value, bytes->data() + entry * entryBytes, sizeof value);
    return value;
  };
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  std::vector<Sample> result;
  result.reserve(static_cast<size_t>(count - 1));
  for (int64_t t = 0; t + 1 < count; ++t) {
    uint64_t begin = tick(t);
    uint64_t end = tick(t + 1);
    if (begin == 0 || begin == kAllOnes || end == kAllOnes || end < begin) throw Metal4OpTimelineError::invalidTimestamp(t);
    auto index = static_cast<size_t>(t);
    result.push_back(Sample{t, functions[index], grids[index],
                            static_cast<double>(end - begin) / static_cast<double>(ticksPerSecond), begin, end,
                            ticksPerSecond});
  }
  return result;
}

}  // namespace LumoraMetal
