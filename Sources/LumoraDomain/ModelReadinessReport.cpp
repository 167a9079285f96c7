#include "LumoraDomain/ModelReadinessReport.h"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

bool ReadinessFinding::operator==(const ReadinessFinding& other) const {
  if (kind != other.kind || status != other.status || !Platform::Text::equal(detail, other.detail)) return false;
  if (remediation.has_value() != other.remediation.has_value()) return false;
  return !remediation || Platform::Text::equal(*remediation, *other.remediation);
}

ReadinessFinding ReadinessFinding::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return ReadinessFinding{r.required<ReadinessFindingKind>("kind"), r.required<ReadinessFindingStatus>("status"),
                          r.required<std::string>("detail"), r.optional<std::string>("remediation")};
}

Value ReadinessFinding::toJson() const {
  return KeyedWriter()
      .required("kind", kind)
      .required("status", status)
      .required("detail", detail)
      .optional("remediation", remediation)
      .take();
}

bool ModelReadinessReport::isReady() const {
  constexpr std::size_t kindCount = rawValueTable(ReadinessFindingKind{}).size();
  std::array<bool, kindCount> covered{};
  for (const ReadinessFinding& finding : findings) {
    switch (finding.status) {
      case ReadinessFindingStatus::available:
      case ReadinessFindingStatus::unknown:
        break;
      case ReadinessFindingStatus::missing:
      case ReadinessFindingStatus::incompatible:
      case ReadinessFindingStatus::insufficient:
        return false;
    }
    auto index = static_cast<std::size_t>(finding.kind);
    // A kind outside the declared cases (only possible through a cast) covers nothing.
    if (index < kindCount) covered[index] = true;
  }
  if (!std::all_of(covered.begin(), covered.end(), [](bool c) { return c; })) return false;
  if (requiredMemoryBytes && availableMemoryBytes && *availableMemoryBytes < *requiredMemoryBytes) return false;
  return true;
}

const ModelReadinessReport& ModelReadinessReport::allAvailable() {
  static const ModelReadinessReport report = [] {
    auto available = [](ReadinessFindingKind kind, const char* detail) {
      return ReadinessFinding{kind, ReadinessFindingStatus::available, detail, std::nullopt};
    };
    ModelReadinessReport r;
    r.findings = {
        available(ReadinessFindingKind::metalFeature, "Available"),
        available(ReadinessFindingKind::numericalProbe, "Passed"),
        available(ReadinessFindingKind::workerTransport, "Available"),
        available(ReadinessFindingKind::helper, "Available"),
        available(ReadinessFindingKind::metalLibrary, "Available"),
        available(ReadinessFindingKind::tokenizer, "Available"),
        available(ReadinessFindingKind::modelArchive, "Available"),
        available(ReadinessFindingKind::compatibility, "Compatible"),
        available(ReadinessFindingKind::storage, "Sufficient"),
        available(ReadinessFindingKind::memory, "Sufficient"),
    };
    return r;
  }();
  return report;
}

ModelReadinessReport ModelReadinessReport::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  ModelReadinessReport report;
  report.findings = r.required<std::vector<ReadinessFinding>>("findings");
  report.requiredMemoryBytes = r.optional<std::uint64_t>("requiredMemoryBytes");
  report.availableMemoryBytes = r.optional<std::uint64_t>("availableMemoryBytes");
  report.availableStorageBytes = r.optional<std::uint64_t>("availableStorageBytes");
  report.goodHighPack = r.optional<GoodHighPackIdentity>("goodHighPack");
  report.goodHighAdapters = r.required<std::vector<GoodHighAdapterIdentity>>("goodHighAdapters");
  report.fluxKlein4BPack = r.optional<FluxKlein4BPackIdentity>("fluxKlein4BPack");
  return report;
}

Value ModelReadinessReport::toJson() const {
  return KeyedWriter()
      .required("findings", findings)
      .optional("requiredMemoryBytes", requiredMemoryBytes)
      .optional("availableMemoryBytes", availableMemoryBytes)
      .optional("availableStorageBytes", availableStorageBytes)
      .optional("goodHighPack", goodHighPack)
      .required("goodHighAdapters", goodHighAdapters)
      .optional("fluxKlein4BPack", fluxKlein4BPack)
      .take();
}

}  // namespace LumoraDomain
