#include <gtest/gtest.h>

#include <unordered_set>

#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

namespace {

ReferenceAssetDescriptor read(const char* json) {
  return Json::decode<ReferenceAssetDescriptor>(Json::parse(json));
}

Json::DecodingError readFailure(const char* json) {
  try {
    read(json);
  } catch (const Json::DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "read " << json;
  return Json::DecodingError(Json::DecodingError::Kind::dataCorrupted, {}, "none");
}

}  // namespace

TEST(ReferenceAssetID, AnyTextWithOrdinaryTextEquality) {
  EXPECT_EQ(ReferenceAssetID("caf\u00e9"), ReferenceAssetID("cafe\u0301"));
  EXPECT_EQ(std::hash<ReferenceAssetID>{}(ReferenceAssetID("caf\u00e9")),
            std::hash<ReferenceAssetID>{}(ReferenceAssetID("cafe\u0301")));
  EXPECT_FALSE(ReferenceAssetID("Asset") == ReferenceAssetID("asset"));
  std::unordered_set<ReferenceAssetID> ids{ReferenceAssetID("a"), ReferenceAssetID("A"), ReferenceAssetID("a")};
  EXPECT_EQ(2u, ids.size());

  EXPECT_EQ(R"("")", Json::dump(ReferenceAssetID("").toJson()));
  EXPECT_EQ(ReferenceAssetID(""), Json::decode<ReferenceAssetID>(Json::parse(R"("")")));
  EXPECT_THROW(Json::decode<ReferenceAssetID>(Json::parse("42")), Json::DecodingError);
}

TEST(ReferenceAssetDescriptor, MinimalFormReadsAndWritesTheSameThreeKeys) {
  const char* json = R"({"id":"A1","filename":"a.png","state":{"ready":{}}})";
  auto descriptor = read(json);
  EXPECT_EQ(ReferenceAssetID("A1"), descriptor.id);
  EXPECT_FALSE(descriptor.originalFilename);
  EXPECT_FALSE(descriptor.thumbnailReference);
  EXPECT_FALSE(descriptor.pixelDimensions);
  EXPECT_EQ(ReferenceAssetState::ready(), descriptor.state);
  EXPECT_EQ(json, Json::dump(descriptor.toJson()));

  // Null optional values read as absent and are not written back.
  auto withNulls = read(R"({"id":"A1","filename":"a.png","originalFilename":null,"thumbnailReference":null,)"
                        R"("pixelDimensions":null,"state":{"ready":{}},"unknown":[1]})");
  EXPECT_EQ(descriptor, withNulls);
  EXPECT_EQ(json, Json::dump(withNulls.toJson()));
}

TEST(ReferenceAssetDescriptor, FullRoundTrip) {
  ReferenceAssetDescriptor descriptor{ReferenceAssetID("B2"), "b.png", "Holiday.JPG", "/tmp/b-thumb.png",
                                      PixelDimensions{1024, 768}, ReferenceAssetState::failed("Unreadable \u2014 file")};
  Json::Value json = descriptor.toJson();
  EXPECT_EQ(R"({"id":"B2","filename":"b.png","originalFilename":"Holiday.JPG","thumbnailReference":"/tmp/b-thumb.png",)"
            R"("pixelDimensions":{"width":1024,"height":768},"state":{"failed":{"reason":"Unreadable )" "\u2014"
            R"( file"}}})",
            Json::dump(json));
  EXPECT_EQ(descriptor, Json::decode<ReferenceAssetDescriptor>(Json::parse(Json::dump(json))));

  auto other = descriptor;
  other.thumbnailReference.reset();
  EXPECT_FALSE(descriptor == other);
  other = descriptor;
  other.state = ReferenceAssetState::failed("other");
  EXPECT_FALSE(descriptor == other);
}

TEST(ReferenceAssetState, CaseKeys) {
  struct Case {
    const char* json;
    std::optional<ReferenceAssetState> expected;  // none: reading fails
  };
  const Case cases[] = {
      {R"({"none":{}})", ReferenceAssetState::none()},
      {R"({"importing":{"ignored":1}})", ReferenceAssetState::importing()},
      {R"({"ready":{},"other":3})", ReferenceAssetState::ready()},
      {R"({"failed":{"reason":""}})", ReferenceAssetState::failed("")},
      {R"({})", std::nullopt},
      {R"({"ready":{},"none":{}})", std::nullopt},
      {R"({"Ready":{}})", std::nullopt},
      {R"({"ready":true})", std::nullopt},
      {R"({"failed":{}})", std::nullopt},
      {R"({"failed":{"reason":5}})", std::nullopt},
      {R"("ready")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.expected) {
      EXPECT_EQ(*c.expected, Json::decode<ReferenceAssetState>(Json::parse(c.json)));
    } else {
      EXPECT_THROW(Json::decode<ReferenceAssetState>(Json::parse(c.json)), Json::DecodingError);
    }
  }
  // The wrong number of case keys has its own fixed description.
  for (const char* json : {R"({})", R"({"ready":{},"none":{}})"}) {
    try {
      Json::decode<ReferenceAssetState>(Json::parse(json));
    } catch (const Json::DecodingError& e) {
      EXPECT_EQ(Json::DecodingError::Kind::typeMismatch, e.kind());
      EXPECT_STREQ("Invalid number of keys found, expected one.", e.what());
    }
  }
  EXPECT_EQ(R"({"importing":{}})", Json::dump(ReferenceAssetState::importing().toJson()));
  EXPECT_EQ(R"({"none":{}})", Json::dump(ReferenceAssetState::none().toJson()));
}

TEST(ReferenceAssetDescriptor, RequiredKeysHaveNoDefaults) {
  EXPECT_EQ(Json::DecodingError::Kind::keyNotFound, readFailure(R"({"id":"A","filename":"a.png"})").kind());
  EXPECT_EQ(Json::DecodingError::Kind::keyNotFound, readFailure(R"({"id":"A","state":{"none":{}}})").kind());
  EXPECT_EQ(Json::DecodingError::Kind::typeMismatch,
            readFailure(R"({"id":7,"filename":"a.png","state":{"none":{}}})").kind());
  EXPECT_EQ(Json::DecodingError::Kind::typeMismatch,
            readFailure(R"({"id":"A","filename":"a.png","pixelDimensions":{"width":"1","height":2},)"
                        R"("state":{"none":{}}})")
                .kind());
  EXPECT_EQ("state", readFailure(R"({"id":"A","filename":"a.png","state":{}})").codingPath());
}
