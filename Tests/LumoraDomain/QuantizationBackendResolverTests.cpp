#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraDomain/QuantizationBackendResolver.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

namespace {

const char* const orbitQuantReason = "OrbitQuant unavailable \xE2\x80\x94 runtime route not installed";

}  // namespace

TEST(QuantizationBackendResolver, BaselineOnlyAnswersByBackendWhateverThePrecisionAndEncoder) {
  const QuantizationBackendResolver& resolver = QuantizationBackendResolver::baselineOnly();
  for (Precision precision : Json::allCases<Precision>()) {
    for (TextEncoder encoder : Json::allCases<TextEncoder>()) {
      SCOPED_TRACE(std::string(Json::rawValue(precision)) + "/" + std::string(Json::rawValue(encoder)));
      BackendResolution baseline = resolver.resolve(QuantizationBackend::baseline, precision, encoder);
      ASSERT_TRUE(baseline.isAvailable());
      const auto& available = std::get<BackendResolution::Available>(baseline.value());
      EXPECT_EQ(QuantizationBackend::baseline, available.effective);
      EXPECT_FALSE(available.archiveIdentifier);

      BackendResolution orbit = resolver.resolve(QuantizationBackend::orbitQuant, precision, encoder);
      ASSERT_FALSE(orbit.isAvailable());
      // Byte for byte, with the em dash between single spaces.
      EXPECT_EQ(orbitQuantReason, std::get<BackendResolution::Unavailable>(orbit.value()).reason);
    }
  }
  EXPECT_EQ(orbitQuantReason, QuantizationBackendResolver::orbitQuantUnavailableReason);
}

TEST(QuantizationBackendResolver, ResolvePassesItsArgumentsAndReturnsTheAnswerUnchanged) {
  std::vector<std::tuple<QuantizationBackend, Precision, TextEncoder>> calls;
  QuantizationBackendResolver resolver([&calls](QuantizationBackend requested, Precision precision, TextEncoder encoder) {
    calls.emplace_back(requested, precision, encoder);
    return BackendResolution::available(QuantizationBackend::orbitQuant, "archive-7");
  });
  EXPECT_EQ(BackendResolution::available(QuantizationBackend::orbitQuant, "archive-7"),
            resolver.resolve(QuantizationBackend::baseline, Precision::uniSVQ2, TextEncoder::original));
  // A copy is an independent value holding the same function.
  QuantizationBackendResolver copy = resolver;
  copy.resolve(QuantizationBackend::orbitQuant, Precision::int4, TextEncoder::creative);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(std::make_tuple(QuantizationBackend::baseline, Precision::uniSVQ2, TextEncoder::original), calls[0]);
  EXPECT_EQ(std::make_tuple(QuantizationBackend::orbitQuant, Precision::int4, TextEncoder::creative), calls[1]);

  EXPECT_THROW(QuantizationBackendResolver(QuantizationBackendResolver::Function{}), LumoraCore::Error);
}

TEST(BackendResolution, EqualityBySameCaseAndPayload) {
  using B = QuantizationBackend;
  EXPECT_EQ(BackendResolution::available(B::baseline), BackendResolution::available(B::baseline, std::nullopt));
  EXPECT_NE(BackendResolution::available(B::baseline, "a"), BackendResolution::available(B::baseline, "b"));
  EXPECT_NE(BackendResolution::available(B::baseline, "a"), BackendResolution::available(B::baseline));
  EXPECT_NE(BackendResolution::available(B::baseline, ""), BackendResolution::available(B::baseline));
  EXPECT_NE(BackendResolution::available(B::baseline), BackendResolution::available(B::orbitQuant));
  EXPECT_EQ(BackendResolution::available(B::baseline, "caf\u00e9"),
            BackendResolution::available(B::baseline, "cafe\u0301"));
  EXPECT_NE(BackendResolution::available(B::baseline), BackendResolution::unavailable(""));
  EXPECT_NE(BackendResolution::unavailable(orbitQuantReason), BackendResolution::available(B::orbitQuant));
  EXPECT_EQ(BackendResolution::unavailable(orbitQuantReason), BackendResolution::unavailable(orbitQuantReason));
  EXPECT_NE(BackendResolution::unavailable("Not installed"), BackendResolution::unavailable("not installed"));
}

TEST(ResolvedBackend, KeyedFormRoundTrips) {
  ResolvedBackend plain{QuantizationBackend::orbitQuant, QuantizationBackend::baseline, std::nullopt};
  EXPECT_EQ(R"({"requested":"orbitQuant","effective":"baseline"})", Json::dump(plain.toJson()));
  EXPECT_EQ(plain, Json::decode<ResolvedBackend>(Json::parse(Json::dump(plain.toJson()))));
  EXPECT_EQ(plain, Json::decode<ResolvedBackend>(
                       Json::parse(R"({"archiveIdentifier":null,"effective":"baseline","requested":"orbitQuant","x":1})")));

  ResolvedBackend withArchive{QuantizationBackend::orbitQuant, QuantizationBackend::orbitQuant, "orbit-w2a4"};
  EXPECT_EQ(R"({"requested":"orbitQuant","effective":"orbitQuant","archiveIdentifier":"orbit-w2a4"})",
            Json::dump(withArchive.toJson()));
  EXPECT_EQ(withArchive, Json::decode<ResolvedBackend>(withArchive.toJson()));
  EXPECT_NE(plain, (ResolvedBackend{QuantizationBackend::orbitQuant, QuantizationBackend::baseline, ""}));
  EXPECT_NE(plain, (ResolvedBackend{QuantizationBackend::baseline, QuantizationBackend::baseline, std::nullopt}));
}

TEST(ResolvedBackend, ReadingRefusesMissingUnknownAndMistypedValues) {
  using K = Json::DecodingError::Kind;
  struct Case {
    const char* json;
    K kind;
    const char* path;
  };
  const std::vector<Case> cases{
      {R"({"effective":"baseline"})", K::keyNotFound, "requested"},
      {R"({"requested":"baseline"})", K::keyNotFound, "effective"},
      {R"({"requested":null,"effective":"baseline"})", K::valueNotFound, "requested"},
      {R"({"requested":"Baseline","effective":"baseline"})", K::dataCorrupted, "requested"},
      {R"({"requested":"baseline","effective":"int8"})", K::dataCorrupted, "effective"},
      {R"({"requested":"baseline","effective":0})", K::typeMismatch, "effective"},
      {R"({"requested":"baseline","effective":"baseline","archiveIdentifier":3})", K::typeMismatch,
       "archiveIdentifier"},
      {R"("baseline")", K::typeMismatch, ""},
  };
  for (const Case& c : cases) {
    try {
      Json::decode<ResolvedBackend>(Json::parse(c.json));
      ADD_FAILURE() << "read " << c.json;
    } catch (const Json::DecodingError& e) {
      EXPECT_EQ(c.kind, e.kind()) << c.json << ": " << e.fullDescription();
      EXPECT_EQ(c.path, e.codingPath()) << c.json << ": " << e.fullDescription();
    }
  }
}
