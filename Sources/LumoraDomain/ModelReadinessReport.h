#pragma once
// What a readiness check found on this machine and in the installed model packs, and the one
// verdict everybody reads from it: `isReady`. The installed pack and adapter identities ride
// along so that request building uses exactly what the check saw.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/FluxKlein4BRoute.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// What one finding covers. The raw value of each case is its name; the declaration order is the
// order of `Platform::Json::allCases<ReadinessFindingKind>()`, and `fromRawValue` accepts exactly
// these names.
enum class ReadinessFindingKind {
  metalFeature,
  numericalProbe,
  workerTransport,
  helper,
  metalLibrary,
  tokenizer,
  modelArchive,
  compatibility,
  storage,
  memory
};
LUMORA_RAW_ENUM(ReadinessFindingKind, {ReadinessFindingKind::metalFeature, "metalFeature"},
                {ReadinessFindingKind::numericalProbe, "numericalProbe"},
                {ReadinessFindingKind::workerTransport, "workerTransport"},
                {ReadinessFindingKind::helper, "helper"}, {ReadinessFindingKind::metalLibrary, "metalLibrary"},
                {ReadinessFindingKind::tokenizer, "tokenizer"},
                {ReadinessFindingKind::modelArchive, "modelArchive"},
                {ReadinessFindingKind::compatibility, "compatibility"},
                {ReadinessFindingKind::storage, "storage"}, {ReadinessFindingKind::memory, "memory"})

// The outcome of one check. `unknown` (no answer yet) does not block readiness; `missing`,
// `incompatible` and `insufficient` do.
enum class ReadinessFindingStatus { available, missing, incompatible, insufficient, unknown };
LUMORA_RAW_ENUM(ReadinessFindingStatus, {ReadinessFindingStatus::available, "available"},
                {ReadinessFindingStatus::missing, "missing"},
                {ReadinessFindingStatus::incompatible, "incompatible"},
                {ReadinessFindingStatus::insufficient, "insufficient"},
                {ReadinessFindingStatus::unknown, "unknown"})

// One check's result. `detail` and `remediation` are shown to the user as they are.
// JSON: {"kind", "status", "detail", "remediation" (only when present)}.
struct ReadinessFinding {
  ReadinessFindingKind kind = ReadinessFindingKind::metalFeature;
  ReadinessFindingStatus status = ReadinessFindingStatus::unknown;
  std::string detail;
  std::optional<std::string> remediation;

  // Texts compare with ordinary text equality (canonically equivalent texts are equal).
  bool operator==(const ReadinessFinding& other) const;

  static ReadinessFinding fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// Construct with the seven fields in order:
//   ModelReadinessReport{findings, requiredMemoryBytes, availableMemoryBytes, availableStorageBytes,
//                        goodHighPack, goodHighAdapters, fluxKlein4BPack}
// JSON: one key per field; the optional ones only when present, "findings" and
// "goodHighAdapters" always (possibly empty arrays). Reading fails on the first missing required
// key, wrong type, negative or fractional byte figure, or unknown kind or status.
struct ModelReadinessReport {
  // In the order the checks ran; a kind may appear more than once.
  std::vector<ReadinessFinding> findings;
  // Memory the selected engine needs, in bytes.
  std::optional<std::uint64_t> requiredMemoryBytes;
  // Memory of the machine, in bytes.
  std::optional<std::uint64_t> availableMemoryBytes;
  // Free space in the output storage, in bytes. Informational: a shortage reaches `isReady` only
  // through a `storage` finding.
  std::optional<std::uint64_t> availableStorageBytes;
  std::optional<GoodHighPackIdentity> goodHighPack;
  std::vector<GoodHighAdapterIdentity> goodHighAdapters;
  std::optional<FluxKlein4BPackIdentity> fluxKlein4BPack;

  // True exactly when every kind occurs among the findings (an empty report is not ready), no
  // finding is `missing`, `incompatible` or `insufficient`, and, when both memory figures are
  // known, the available memory is at least the required memory.
  bool isReady() const;

  // Ten `available` findings, one per kind in kind order, with no figures, packs or adapters.
  // Built once, on first use (safe under concurrent first use); lives for the whole process.
  static const ModelReadinessReport& allAvailable();

  bool operator==(const ModelReadinessReport&) const = default;

  static ModelReadinessReport fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
