#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "LumoraDomain/CloudGenerationRecord.h"
#include "LumoraDomain/VideoFailure.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::parse;

CloudGenerationRecord record() {
  return CloudGenerationRecord("job-1", "cloud-model", "A fox", std::nullopt, std::nullopt, 1500, "16:9", std::nullopt,
                               "1080p", {}, "Image", std::nullopt, std::nullopt);
}

bool valid(const CloudGenerationRecord& r) {
  try {
    r.validate();
    return true;
  } catch (const VideoFailure& e) {
    EXPECT_EQ("Cloud result provenance contains invalid values.", std::string(e.what()));
    return false;
  }
}

TEST(CloudGenerationRecord, ValidatesWithoutChangingAnything) {
  EXPECT_TRUE(valid(record()));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(CloudGenerationRecord&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"blank job", [](auto& r) { r.jobID = " \n"; }, false},
      {"padded job", [](auto& r) { r.jobID = "  job-1 "; }, true},
      {"blank model", [](auto& r) { r.model = "\xE3\x80\x80"; }, false},
      {"empty prompt", [](auto& r) { r.prompt = ""; }, false},
      {"zero width", [](auto& r) { r.dimensions = PixelDimensions{0, 10}; }, false},
      {"zero height", [](auto& r) { r.dimensions = PixelDimensions{10, 0}; }, false},
      {"one by one", [](auto& r) { r.dimensions = PixelDimensions{1, 1}; }, true},
      {"zero duration", [](auto& r) { r.durationSeconds = 0.0; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1.0; }, false},
      {"infinite duration", [&](auto& r) { r.durationSeconds = inf; }, false},
      {"nan duration", [](auto& r) { r.durationSeconds = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"tenth of a second", [](auto& r) { r.durationSeconds = 0.1; }, true},
      {"free", [](auto& r) { r.chargedMicros = 0; }, true},
      {"refund", [](auto& r) { r.chargedMicros = -1; }, false},
      {"no charge", [](auto& r) { r.chargedMicros.reset(); }, true},
      {"unchecked fields", [](auto& r) { r.aspect = ""; r.modeTitle = ""; r.inputReferences = {""}; }, true},
  };
  for (const auto& c : cases) {
    CloudGenerationRecord r = record();
    c.change(r);
    EXPECT_EQ(c.valid, valid(r)) << c.name;
  }
  CloudGenerationRecord padded = record();
  padded.jobID = "  job-1 ";
  padded.validate();
  EXPECT_EQ("  job-1 ", padded.jobID);
}

TEST(CloudGenerationRecord, JsonForm) {
  CloudGenerationRecord r = record();
  EXPECT_EQ(R"({"jobID":"job-1","model":"cloud-model","prompt":"A fox","chargedMicros":1500,"aspect":"16:9","resolution":"1080p","inputReferences":[],"modeTitle":"Image"})",
            dump(r.toJson()));
  EXPECT_EQ(r, decode<CloudGenerationRecord>(r.toJson()));

  r.dimensions = PixelDimensions{1024, 768};
  r.durationSeconds = 5.5;
  r.hasAudio = false;
  r.inputReferences = {"uploads/a.png", "uploads/b.png"};
  r.localReferences = std::vector<ReferenceAssetDescriptor>{
      ReferenceAssetDescriptor{ReferenceAssetID("ref-1"), "ref-1.png", "Photo.png", std::nullopt, PixelDimensions{4, 3},
                               ReferenceAssetState::ready()}};
  auto json = r.toJson();
  EXPECT_EQ(parse(R"({"width":1024,"height":768})"), json["dimensions"]);
  EXPECT_EQ("ref-1", json["localReferences"][0]["id"]);
  EXPECT_EQ(r, decode<CloudGenerationRecord>(json));

  json["unknown"] = 1;
  json["size"] = nullptr;
  EXPECT_EQ(r, decode<CloudGenerationRecord>(json));

  for (const char* key : {"jobID", "model", "prompt", "inputReferences"}) {
    auto missing = r.toJson();
    missing.erase(key);
    EXPECT_THROW(decode<CloudGenerationRecord>(missing), DecodingError) << key;
  }
  auto fractional = r.toJson();
  fractional["chargedMicros"] = 1.5;
  EXPECT_THROW(decode<CloudGenerationRecord>(fractional), DecodingError);
  auto audioNumber = r.toJson();
  audioNumber["hasAudio"] = 1;
  EXPECT_THROW(decode<CloudGenerationRecord>(audioNumber), DecodingError);

  CloudGenerationRecord infinite = record();
  infinite.durationSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(infinite.toJson(), Platform::Json::EncodingError);
}

TEST(CloudGenerationRecord, EqualityComparesEveryField) {
  CloudGenerationRecord a = record();
  CloudGenerationRecord b = record();
  b.hasAudio = false;
  EXPECT_NE(a, b);
  b = record();
  b.localReferences = std::vector<ReferenceAssetDescriptor>{};
  EXPECT_NE(a, b);
  b = record();
  b.prompt = "caf\xC3\xA9";
  a.prompt = "cafe\xCC\x81";
  EXPECT_EQ(a, b);
}

}  // namespace
