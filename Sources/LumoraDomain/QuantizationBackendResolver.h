#pragma once
// Which runtime will run a route's quantised weights. A resolver answers, for a requested backend,
// precision and text encoder, whether that backend can run on this installation and which one
// actually will; callers decide what an unavailable answer means.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "LumoraDomain/GenerationSettings.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

// A resolver's answer. No JSON form.
class BackendResolution {
 public:
  // The request can run; `effective` is the backend that will run, `archiveIdentifier` the weight
  // archive when the runtime names one.
  struct Available {
    QuantizationBackend effective;
    std::optional<std::string> archiveIdentifier;
    // Absent equals only absent; texts compare with ordinary text equality.
    bool operator==(const Available& other) const;
  };
  // The requested backend cannot run here; `reason` is shown to the user as it is.
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable& other) const;
  };
  using Case = std::variant<Available, Unavailable>;

  static BackendResolution available(QuantizationBackend effective,
                                     std::optional<std::string> archiveIdentifier = std::nullopt);
  static BackendResolution unavailable(std::string reason);

  const Case& value() const { return value_; }
  bool isAvailable() const { return std::holds_alternative<Available>(value_); }

  bool operator==(const BackendResolution&) const = default;

 private:
  explicit BackendResolution(Case value) : value_(std::move(value)) {}
  Case value_;
};

// The recorded outcome of one resolution. Construct with the three fields in order:
//   ResolvedBackend{requested, effective, archiveIdentifier}
// JSON: {"requested", "effective", "archiveIdentifier" (only when present)}.
struct ResolvedBackend {
  QuantizationBackend requested = QuantizationBackend::baseline;
  QuantizationBackend effective = QuantizationBackend::baseline;
  std::optional<std::string> archiveIdentifier;

  // Archive identifiers compare with ordinary text equality; absent equals only absent.
  bool operator==(const ResolvedBackend& other) const;

  static ResolvedBackend fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// A copyable value holding one resolving function. The function must be safe to call from any
// thread, concurrently, and must answer every question: whatever cannot run is an `unavailable`
// answer, never an exception.
class QuantizationBackendResolver {
 public:
  using Function = std::function<BackendResolution(QuantizationBackend requested, Precision precision,
                                                   TextEncoder encoder)>;

  // Throws `LumoraCore::Error` for an empty function, so that a built resolver always answers.
  explicit QuantizationBackendResolver(Function resolveValue);

  // The function's answer, unchanged.
  BackendResolution resolve(QuantizationBackend requested, Precision precision, TextEncoder encoder) const {
    return resolveValue_(requested, precision, encoder);
  }
  const Function& resolveValue() const { return resolveValue_; }

  // The resolver of an installation without the OrbitQuant runtime: `baseline` is available as
  // itself with no archive identifier, `orbitQuant` is unavailable with `orbitQuantUnavailableReason`.
  // Precision and encoder are ignored. Stateless; usable at any time.
  static const QuantizationBackendResolver& baselineOnly();
  static constexpr std::string_view orbitQuantUnavailableReason =
      "OrbitQuant unavailable \u2014 runtime route not installed";

 private:
  Function resolveValue_;
};

}  // namespace LumoraDomain
