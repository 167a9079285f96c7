#pragma once
// The kernel, threadgroup width, tile shape and threadgroup memory of the lattice-quantised
// linear kernels (Glintra and UniSVQ2 projections). A consumer compiles `function` for
// (threads, 1, 1) and dispatches ceil(columns / tileColumns) x ceil(rows / tileRows) threadgroups
// with `threadgroupMemoryBytes` of threadgroup memory.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace LumoraInference {

struct LumoraLatticeSelection {
  enum class Lane { glintraLCQATHadamard, genericUniSVQ2, nativeInt4UE8M0, plain };
  static const char* rawValue(Lane lane);
  static std::optional<Lane> laneFromRawValue(const std::string& raw);

  // The process-wide sweep position: each decode selection from a sweep takes the next entry.
  class LockedCounter {
   public:
    // The current value, then stores value + 1.
    std::int64_t next();
    static LockedCounter& shared();

   private:
    std::mutex lock_;
    std::int64_t value_ = 0;
  };

  // How Glintra decode selections choose their mode: a sweep list (LUMORA_GLINTRA_DECODE_SWEEP,
  // split at commas, pieces trimmed of spaces and tabs, empty ones dropped) or one fixed mode
  // (LUMORA_GLINTRA_DECODE, default "c128x2").
  struct DecodeConfiguration {
    std::vector<std::string> sweep;
    std::string mode = "c128x2";
    static DecodeConfiguration fromEnvironment(const std::map<std::string, std::string>& environment);
    // Read from the process environment once per process.
    static const DecodeConfiguration& process();
  };

  // The Glintra lane: the prefill kernel, or the decode kernel of the configured mode.
  static LumoraLatticeSelection glintra(bool prefill);
  static LumoraLatticeSelection glintra(bool prefill, const DecodeConfiguration& configuration, LockedCounter& counter);
  // The UniSVQ2 lane; LUMORA_UNISVQ2_NATIVE_INT2 and LUMORA_UNISVQ2_NATIVE_INT2_WIDE_DECODE are
  // read from the process environment at every call (or from the given environment).
  static LumoraLatticeSelection uniSVQ2(bool decode);
  static LumoraLatticeSelection uniSVQ2(bool decode, const std::map<std::string, std::string>& environment);

  // "lane=<raw> function=<name> useNativeInt2=<bool> wideDecode=<bool>".
  std::string description() const;

  Lane lane = Lane::plain;
  std::string function;
  bool useNativeInt2 = false;
  bool wideDecode = false;
  std::int64_t threads = 0;
  std::int64_t tileColumns = 0;
  std::int64_t tileRows = 0;
  std::int64_t threadgroupMemoryBytes = 0;

  bool operator==(const LumoraLatticeSelection&) const = default;
};

}  // namespace LumoraInference
