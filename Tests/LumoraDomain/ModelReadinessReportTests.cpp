#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "LumoraDomain/ModelReadinessReport.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

namespace {

using Kind = ReadinessFindingKind;
using Status = ReadinessFindingStatus;

ReadinessFinding finding(Kind kind, Status status = Status::available) {
  return ReadinessFinding{kind, status, "Available", std::nullopt};
}

// One available finding per kind, no figures: the smallest ready report.
ModelReadinessReport everyKind() {
  ModelReadinessReport report;
  for (Kind kind : Json::allCases<Kind>()) report.findings.push_back(finding(kind));
  return report;
}

ModelReadinessReport withStatus(Kind kind, Status status) {
  ModelReadinessReport report = everyKind();
  for (auto& f : report.findings) {
    if (f.kind == kind) f.status = status;
  }
  return report;
}

Json::DecodingError readFailure(const std::string& json) {
  try {
    Json::decode<ModelReadinessReport>(Json::parse(json));
  } catch (const Json::DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "read " << json;
  return Json::DecodingError(Json::DecodingError::Kind::dataCorrupted, {}, "none");
}

const char* const allAvailableJson =
    R"({"findings":[)"
    R"({"kind":"metalFeature","status":"available","detail":"Available"},)"
    R"({"kind":"numericalProbe","status":"available","detail":"Passed"},)"
    R"({"kind":"workerTransport","status":"available","detail":"Available"},)"
    R"({"kind":"helper","status":"available","detail":"Available"},)"
    R"({"kind":"metalLibrary","status":"available","detail":"Available"},)"
    R"({"kind":"tokenizer","status":"available","detail":"Available"},)"
    R"({"kind":"modelArchive","status":"available","detail":"Available"},)"
    R"({"kind":"compatibility","status":"available","detail":"Compatible"},)"
    R"({"kind":"storage","status":"available","detail":"Sufficient"},)"
    R"({"kind":"memory","status":"available","detail":"Sufficient"}],)"
    R"("goodHighAdapters":[]})";

}  // namespace

TEST(ReadinessFindingKind, CasesInOrderWithTheirNamesAsRawValues) {
  std::vector<Kind> expected{Kind::metalFeature, Kind::numericalProbe, Kind::workerTransport, Kind::helper,
                             Kind::metalLibrary, Kind::tokenizer,      Kind::modelArchive,    Kind::compatibility,
                             Kind::storage,      Kind::memory};
  EXPECT_EQ(expected, Json::allCases<Kind>());
  EXPECT_EQ(Kind::workerTransport, Json::fromRawValue<Kind>("workerTransport"));
  EXPECT_FALSE(Json::fromRawValue<Kind>("Helper"));
  EXPECT_EQ(Status::insufficient, Json::fromRawValue<Status>("insufficient"));
  EXPECT_FALSE(Json::fromRawValue<Status>("Available"));
  EXPECT_FALSE(Json::fromRawValue<Status>(""));
}

TEST(ModelReadinessReport, AllAvailableIsTheFixedReadyReport) {
  const ModelReadinessReport& report = ModelReadinessReport::allAvailable();
  EXPECT_TRUE(report.isReady());
  EXPECT_EQ(allAvailableJson, Json::dump(report.toJson()));
  EXPECT_EQ(report, Json::decode<ModelReadinessReport>(Json::parse(allAvailableJson)));
  EXPECT_FALSE(report.requiredMemoryBytes || report.availableMemoryBytes || report.availableStorageBytes);
  EXPECT_FALSE(report.goodHighPack || report.fluxKlein4BPack);
  EXPECT_TRUE(report.goodHighAdapters.empty());
  EXPECT_EQ(&report, &ModelReadinessReport::allAvailable());
}

TEST(ModelReadinessReport, AllAvailableIsBuiltOnceUnderConcurrentFirstUse) {
  std::array<const ModelReadinessReport*, 8> seen{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &ModelReadinessReport::allAvailable(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_TRUE(seen[0]->isReady());
}

TEST(ModelReadinessReport, ReadinessNeedsEveryKindAndNoBlockingStatus) {
  struct Case {
    const char* name;
    ModelReadinessReport report;
    bool ready;
  };
  ModelReadinessReport withoutHelper = everyKind();
  std::erase_if(withoutHelper.findings, [](const ReadinessFinding& f) { return f.kind == Kind::helper; });

  ModelReadinessReport twoMemory = everyKind();
  twoMemory.findings.push_back(finding(Kind::memory, Status::missing));

  ModelReadinessReport repeatedAndReversed = everyKind();
  repeatedAndReversed.findings.push_back(finding(Kind::helper, Status::unknown));
  std::reverse(repeatedAndReversed.findings.begin(), repeatedAndReversed.findings.end());

  // Many findings that all name the same kinds but one are still missing that kind.
  ModelReadinessReport nineKindsRepeated;
  for (int round = 0; round < 3; ++round) {
    for (Kind kind : Json::allCases<Kind>()) {
      if (kind != Kind::tokenizer) nineKindsRepeated.findings.push_back(finding(kind));
    }
  }

  ModelReadinessReport allUnknown;
  for (Kind kind : Json::allCases<Kind>()) allUnknown.findings.push_back(finding(kind, Status::unknown));

  ModelReadinessReport noStorage = everyKind();
  noStorage.availableStorageBytes = 0;

  const std::vector<Case> cases{
      {"one available finding per kind", everyKind(), true},
      {"no findings", ModelReadinessReport{}, false},
      {"helper finding removed", withoutHelper, false},
      {"storage unknown", withStatus(Kind::storage, Status::unknown), true},
      {"storage insufficient", withStatus(Kind::storage, Status::insufficient), false},
      {"tokenizer missing", withStatus(Kind::tokenizer, Status::missing), false},
      {"compatibility incompatible", withStatus(Kind::compatibility, Status::incompatible), false},
      {"memory available and memory missing", twoMemory, false},
      {"repeated kinds in any order", repeatedAndReversed, true},
      {"nine kinds repeated", nineKindsRepeated, false},
      {"every kind unknown", allUnknown, true},
      {"no free storage without a storage finding", noStorage, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ready, c.report.isReady()) << c.name;
}

TEST(ModelReadinessReport, AvailableMemoryMustCoverRequiredMemoryWhenBothAreKnown) {
  struct Case {
    std::optional<std::uint64_t> required;
    std::optional<std::uint64_t> available;
    bool ready;
  };
  const std::uint64_t gib = 1ull << 30;
  const std::vector<Case> cases{
      {16 * gib, 16 * gib, true},
      {16 * gib, 16 * gib - 1, false},
      {16 * gib, 64 * gib, true},
      {0, 0, true},
      {UINT64_MAX, UINT64_MAX - 1, false},
      {16 * gib, std::nullopt, true},
      {std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    ModelReadinessReport report = everyKind();
    report.requiredMemoryBytes = c.required;
    report.availableMemoryBytes = c.available;
    EXPECT_EQ(c.ready, report.isReady()) << c.required.value_or(42) << " / " << c.available.value_or(42);
  }
  // The memory figures do not rescue a report that misses a kind.
  ModelReadinessReport empty;
  empty.requiredMemoryBytes = 1;
  empty.availableMemoryBytes = 2;
  EXPECT_FALSE(empty.isReady());
}

TEST(ModelReadinessReport, EqualityComparesEveryFieldAndTextsCanonically) {
  ReadinessFinding a{Kind::storage, Status::insufficient, "Caf\u00e9 full", "Free space"};
  EXPECT_EQ(a, (ReadinessFinding{Kind::storage, Status::insufficient, "Cafe\u0301 full", "Free space"}));
  EXPECT_NE(a, (ReadinessFinding{Kind::storage, Status::insufficient, "Caf\u00e9 full", std::nullopt}));
  EXPECT_NE(a, (ReadinessFinding{Kind::storage, Status::insufficient, "Caf\u00e9 full", ""}));
  EXPECT_NE(a, (ReadinessFinding{Kind::memory, Status::insufficient, "Caf\u00e9 full", "Free space"}));
  EXPECT_NE(a, (ReadinessFinding{Kind::storage, Status::missing, "Caf\u00e9 full", "Free space"}));
  EXPECT_NE(a, (ReadinessFinding{Kind::storage, Status::insufficient, "caf\u00e9 full", "Free space"}));

  ModelReadinessReport base = everyKind();
  ModelReadinessReport reordered = base;
  std::swap(reordered.findings[0], reordered.findings[1]);
  EXPECT_NE(base, reordered);
  ModelReadinessReport withStorage = base;
  withStorage.availableStorageBytes = 0;
  EXPECT_NE(base, withStorage);
  ModelReadinessReport withAdapter = base;
  withAdapter.goodHighAdapters.push_back(GoodHighTurbo::adapterIdentity());
  EXPECT_NE(base, withAdapter);
  ModelReadinessReport withFlux = base;
  withFlux.fluxKlein4BPack = FluxKlein4BPackIdentity{"a", "b"};
  EXPECT_NE(base, withFlux);
}

TEST(ModelReadinessReport, FullReportRoundTripsWithEveryKeyInFieldOrder) {
  ModelReadinessReport report{
      {ReadinessFinding{Kind::memory, Status::insufficient, "12 GB free", "Close other apps \u2014 then retry."},
       ReadinessFinding{Kind::helper, Status::unknown, "Not checked", std::nullopt}},
      std::uint64_t{1} << 40,
      UINT64_MAX,
      0,
      GoodHighPackIdentity{GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder},
      {GoodHighTurbo::adapterIdentity(),
       GoodHighAdapterIdentity{"style", 0.5f, 12, GoodHighAdapterSource{"/adapters/style.luw", 100, 16, 16.0f}}},
      FluxKlein4BPackIdentity{"base-revision", "clear-revision"},
  };
  Json::Value json = report.toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"findings", "requiredMemoryBytes", "availableMemoryBytes",
                                      "availableStorageBytes", "goodHighPack", "goodHighAdapters",
                                      "fluxKlein4BPack"}),
            keys);
  EXPECT_EQ(R"({"kind":"helper","status":"unknown","detail":"Not checked"})", Json::dump(json["findings"][1]));
  EXPECT_EQ(R"(18446744073709551615)", Json::dump(json["availableMemoryBytes"]));

  ModelReadinessReport back = Json::decode<ModelReadinessReport>(Json::parse(Json::dump(json)));
  EXPECT_EQ(report, back);
  EXPECT_FALSE(back.isReady());
}

TEST(ModelReadinessReport, AbsentValuesAreLeftOutAndNullsReadAsAbsent) {
  ModelReadinessReport empty;
  EXPECT_EQ(R"({"findings":[],"goodHighAdapters":[]})", Json::dump(empty.toJson()));

  ModelReadinessReport read = Json::decode<ModelReadinessReport>(Json::parse(
      R"({"findings":[{"kind":"tokenizer","status":"missing","detail":"No tokenizer","remediation":null,"extra":1}],)"
      R"("requiredMemoryBytes":null,"availableMemoryBytes":null,"availableStorageBytes":null,"goodHighPack":null,)"
      R"("goodHighAdapters":[],"fluxKlein4BPack":null,"unknownKey":{"a":[]}})"));
  EXPECT_EQ((ModelReadinessReport{{ReadinessFinding{Kind::tokenizer, Status::missing, "No tokenizer", std::nullopt}},
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt}),
            read);
  EXPECT_EQ(R"({"findings":[{"kind":"tokenizer","status":"missing","detail":"No tokenizer"}],"goodHighAdapters":[]})",
            Json::dump(read.toJson()));
}

TEST(ModelReadinessReport, ReadingFailsAtTheFirstOffendingKey) {
  using K = Json::DecodingError::Kind;
  struct Case {
    std::string json;
    K kind;
    std::string path;
  };
  const std::string findings = R"("findings":[{"kind":"helper","status":"available","detail":"Available"}])";
  const std::vector<Case> cases{
      {"{" + findings + "}", K::keyNotFound, "goodHighAdapters"},
      {R"({"goodHighAdapters":[]})", K::keyNotFound, "findings"},
      {R"({"findings":null,"goodHighAdapters":[]})", K::valueNotFound, "findings"},
      {R"({"findings":{},"goodHighAdapters":[]})", K::typeMismatch, "findings"},
      {R"({"findings":[{"kind":"helper","status":"Available","detail":"x"}],"goodHighAdapters":[]})",
       K::dataCorrupted, "findings[0].status"},
      {R"({"findings":[{"kind":"gpu","status":"available","detail":"x"}],"goodHighAdapters":[]})",
       K::dataCorrupted, "findings[0].kind"},
      {R"({"findings":[{"kind":"helper","status":"available"}],"goodHighAdapters":[]})", K::keyNotFound,
       "findings[0].detail"},
      {R"({"findings":[{"kind":"helper","status":"available","detail":"x","remediation":7}],"goodHighAdapters":[]})",
       K::typeMismatch, "findings[0].remediation"},
      {"{" + findings + R"(,"requiredMemoryBytes":-1,"goodHighAdapters":[]})", K::dataCorrupted,
       "requiredMemoryBytes"},
      {"{" + findings + R"(,"availableMemoryBytes":1.5,"goodHighAdapters":[]})", K::dataCorrupted,
       "availableMemoryBytes"},
      {"{" + findings + R"(,"availableStorageBytes":"10","goodHighAdapters":[]})", K::typeMismatch,
       "availableStorageBytes"},
      {"{" + findings + R"(,"requiredMemoryBytes":-1,"availableStorageBytes":"10","goodHighAdapters":[]})",
       K::dataCorrupted, "requiredMemoryBytes"},
      {"{" + findings + R"(,"goodHighAdapters":{}})", K::typeMismatch, "goodHighAdapters"},
      {"{" + findings + R"(,"goodHighAdapters":[],"fluxKlein4BPack":{"baseRevision":"a"}})", K::keyNotFound,
       "fluxKlein4BPack.clearRevision"},
      {"[]", K::typeMismatch, ""},
  };
  for (const Case& c : cases) {
    Json::DecodingError error = readFailure(c.json);
    EXPECT_EQ(c.kind, error.kind()) << c.json << ": " << error.fullDescription();
    EXPECT_EQ(c.path, error.codingPath()) << c.json << ": " << error.fullDescription();
  }
}
