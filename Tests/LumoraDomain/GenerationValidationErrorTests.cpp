#include <gtest/gtest.h>

#include "LumoraDomain/GenerationValidationError.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

TEST(GenerationField, RawValuesAreTheCaseNamesInDeclarationOrder) {
  const std::vector<std::string_view> expected = {
      "visualBrief",       "exclusions", "guidance",  "steps",   "seed",       "dimensions",
      "referenceAsset",    "editSource", "editMode",  "referenceStrength",     "precision",
      "encoder",           "quantizationBackend",     "imageEngine", "readiness", "memory", "storage"};
  auto all = Json::allCases<GenerationField>();
  ASSERT_EQ(expected.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(expected[i], Json::rawValue(all[i]));
    EXPECT_EQ(all[i], Json::fromRawValue<GenerationField>(expected[i]));
  }
  EXPECT_EQ(GenerationField::steps, Json::fromRawValue<GenerationField>("steps"));
  EXPECT_FALSE(Json::fromRawValue<GenerationField>("Steps"));
  EXPECT_FALSE(Json::fromRawValue<GenerationField>(""));
}

TEST(GenerationValidationError, TextJoinsMessagesWithLineFeeds) {
  GenerationValidationError one(GenerationField::steps, "Choose between 1 and 40 steps.");
  EXPECT_STREQ("Choose between 1 and 40 steps.", one.what());

  GenerationValidationError two({{GenerationField::visualBrief, "A"}, {GenerationField::steps, "B"}});
  EXPECT_STREQ("A\nB", two.what());
}

TEST(GenerationValidationError, IssuesForAFieldKeepTheirOrder) {
  GenerationValidationError error({{GenerationField::dimensions, "first"},
                                   {GenerationField::steps, "other"},
                                   {GenerationField::dimensions, "second"}});
  auto dims = error.issues(GenerationField::dimensions);
  ASSERT_EQ(2u, dims.size());
  EXPECT_EQ("first", dims[0].message);
  EXPECT_EQ("second", dims[1].message);
  EXPECT_TRUE(error.issues(GenerationField::memory).empty());
}

TEST(GenerationValidationError, EqualityIsOrderSensitive) {
  GenerationValidationIssue a{GenerationField::steps, "A"};
  GenerationValidationIssue b{GenerationField::seed, "B"};
  EXPECT_EQ(GenerationValidationError({a, b}), GenerationValidationError({a, b}));
  EXPECT_FALSE(GenerationValidationError({a, b}) == GenerationValidationError({b, a}));
  EXPECT_EQ((GenerationValidationIssue{GenerationField::steps, "caf\u00e9"}),
            (GenerationValidationIssue{GenerationField::steps, "cafe\u0301"}));
  EXPECT_FALSE((GenerationValidationIssue{GenerationField::steps, "A"} ==
                GenerationValidationIssue{GenerationField::seed, "A"}));
}

TEST(GenerationValidationError, JsonRoundTripAndForm) {
  GenerationValidationError error({{GenerationField::editMode, "The mask drawing is invalid. Draw it again."},
                                   {GenerationField::readiness, "x \u2014 y"}});
  Json::Value json = error.toJson();
  EXPECT_EQ(R"({"issues":[{"field":"editMode","message":"The mask drawing is invalid. Draw it again."},)"
            R"({"field":"readiness","message":"x )" "\u2014" R"( y"}]})",
            Json::dump(json));
  EXPECT_EQ(error, Json::decode<GenerationValidationError>(Json::parse(Json::dump(json))));

  GenerationValidationIssue issue{GenerationField::storage, "Free some space."};
  EXPECT_EQ(issue, Json::decode<GenerationValidationIssue>(issue.toJson()));
}

TEST(GenerationValidationError, MalformedJsonIsRefused) {
  struct Case {
    const char* json;
    Json::DecodingError::Kind kind;
  };
  const Case cases[] = {
      {R"({"issues":[{"field":"colour","message":"m"}]})", Json::DecodingError::Kind::dataCorrupted},
      {R"({"issues":[{"field":"Steps","message":"m"}]})", Json::DecodingError::Kind::dataCorrupted},
      {R"({"issues":[{"field":"steps"}]})", Json::DecodingError::Kind::keyNotFound},
      {R"({"issues":[{"message":"m"}]})", Json::DecodingError::Kind::keyNotFound},
      {R"({"issues":[{"field":"steps","message":3}]})", Json::DecodingError::Kind::typeMismatch},
      {R"({"issues":[{"field":"steps","message":null}]})", Json::DecodingError::Kind::valueNotFound},
      {R"({})", Json::DecodingError::Kind::keyNotFound},
      {R"({"issues":{}})", Json::DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      Json::decode<GenerationValidationError>(Json::parse(c.json));
      FAIL() << "decoded";
    } catch (const Json::DecodingError& e) {
      EXPECT_EQ(c.kind, e.kind());
    }
  }
}
