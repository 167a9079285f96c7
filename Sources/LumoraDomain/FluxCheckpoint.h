#pragma once
// The one FLUX Klein 4B checkpoint the Fast lane runs, fixed by the pin file shipped in the
// domain resource bundle. Loaded once per process; never changes afterwards.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "LumoraCore/Error.h"

namespace LumoraDomain {

class FluxCheckpointError : public LumoraCore::Error {
 public:
  explicit FluxCheckpointError(std::string description) : Error(std::move(description)) {}
  const std::string& description() const { return message(); }
  bool operator==(const FluxCheckpointError& other) const { return message() == other.message(); }

  static FluxCheckpointError missing();
  static FluxCheckpointError malformed();
};

struct FluxCheckpoint {
  struct Adapter {
    std::string campaign;
    std::string trigger;
    bool operator==(const Adapter&) const = default;
  };

  std::string baseModelID;
  std::string baseRevision;
  std::string variantModelID;
  std::string clearRevision;
  std::int64_t clearArchiveBytes = 0;
  std::int64_t steps = 0;
  float guidanceScale = 0;
  std::int64_t adapterRank = 0;
  std::int64_t adapterAlpha = 0;
  std::vector<Adapter> adapters;

  bool operator==(const FluxCheckpoint&) const = default;

  static constexpr std::string_view schema = "lumora.flux-checkpoint.v1";
  static constexpr std::string_view resourceName = "flux-klein4b-checkpoint";
  static constexpr std::string_view resourceType = "json";
  static constexpr std::string_view bundleName = "LumoraNative_LumoraDomain.bundle";

  // Validates and converts the bytes of a pin file. No I/O. Every failure is the malformed-pin error.
  static std::variant<FluxCheckpoint, FluxCheckpointError> loadFrom(std::string_view bytes);

  // The process-wide pin; throws the recorded `FluxCheckpointError` on every call when its load failed.
  static FluxCheckpoint shipped();
  // The process-wide pin, or no value when its load failed.
  static std::optional<FluxCheckpoint> shippedPin();

  // The first retained adapter whose campaign equals `campaign` (letter case matters).
  std::optional<Adapter> adapter(std::string_view campaign) const;
  // "adapters/<campaign>" for each retained adapter.
  std::set<std::string> adapterPaths() const;
};

}  // namespace LumoraDomain
