#pragma once
// Developer text on standard error from the per-operation samples of timed commits (inert
// unless LUMORA_PROBE_OP_TIMESTAMPS is "1"): after each timed commit an "[op-envelope]" line
// and one "[op-ticks]" line per operation; and a process-wide record of every timed command
// buffer, which printSummary() lists and drains, detailing one buffer, each label, or all
// decode buffers together as LUMORA_PROBE_OP_BUFFER chooses ("last" when unset, "widest",
// "all", "labels", or a record index).
//
// Thread-safe: one lock guards only the stored records; the writes to standard error happen
// outside it, each numbered text in one write.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumoraMetal/Metal4OpTimeline.h"

namespace LumoraMetal {

class Metal4OpTelemetry {
 public:
  struct FunctionTotal {
    int64_t count = 0;
    double seconds = 0;
    bool operator==(const FunctionTotal&) const = default;
  };

  struct BufferRecord {
    std::optional<std::string> label;
    int64_t operations = 0;
    double totalSeconds = 0;
    std::map<std::string, FunctionTotal> byFunction;
    bool operator==(const BufferRecord&) const = default;
  };

  // Writes the envelope and tick lines of one completed commit and stores its record.
  // `commitGPUSeconds` is the commit's GPU interval (not below 0).
  static void record(const std::vector<Metal4OpTimeline::Sample>& samples, const std::optional<std::string>& label,
                     double commitGPUSeconds);
  // "[op-ticks] label=... index=... function=... grid=... begin=... end=... frequency=...".
  static std::string tickLine(const Metal4OpTimeline::Sample& sample, const std::optional<std::string>& label);
  // Prints and clears the stored records, with the selection read from LUMORA_PROBE_OP_BUFFER
  // of the process environment, or of `environment`.
  static void printSummary();
  static void printSummary(const std::map<std::string, std::string>& environment);

  // The lines of a summary of `records` (not empty) for a selection value.
  static std::vector<std::string> summaryLines(const std::vector<BufferRecord>& records, const std::string& selection);
  // The records stored so far (a copy; the store keeps them).
  static std::vector<BufferRecord> storedRecords();
};

}  // namespace LumoraMetal
