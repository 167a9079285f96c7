#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Json/Json.h"
#include "SafeTensorsKit/JSONDuplicateKeyValidator.h"

using SafeTensorsKit::JSONDuplicateKeyValidator;
using Duplicate = JSONDuplicateKeyValidator::Duplicate;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(JSONDuplicateKeyValidator, RecordsRepeatsWithTheirObjectPath) {
  struct Case {
    std::string json;
    std::vector<Duplicate> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2,"a":3})", {{{}, "a"}, {{}, "a"}}},
      {R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":2}]})", {{{"a"}, "x"}, {{"b"}, "y"}}},
      {R"({"a\u0062":1,"ab":2})", {{{}, "ab"}}},
      {R"({"o":{"p":{"q":0,"q":1}},"o":0})", {{{"o", "p"}, "q"}, {{}, "o"}}},
      // Equal names in different objects are not repeats.
      {R"([{"a":1},{"a":2}])", {}},
      {R"(  "text"  )", {}},
      {"[1, \"two\", [], {}, null]", {}},
  };
  for (const Case& c : cases) {
    JSONDuplicateKeyValidator scan(bytesOf(c.json));
    scan.parseValue();
    EXPECT_EQ(scan.duplicates(), c.expected) << c.json;
  }
}

TEST(JSONDuplicateKeyValidator, StopsJustAfterOneValue) {
  const std::string text = " {\"a\":[1,2]}  tail";
  JSONDuplicateKeyValidator scan(bytesOf(text));
  scan.parseValue();
  EXPECT_EQ(scan.index(), 12);
  scan.skipWhitespace();
  EXPECT_EQ(scan.index(), 14);
  EXPECT_FALSE(scan.atEnd());
}

TEST(JSONDuplicateKeyValidator, MalformedStructure) {
  const std::vector<std::string> inputs = {
      "",       "   ",     "{",         "{\"a\"",   "{\"a\":",       "{\"a\" 1}", "{\"a\":1",   "{\"a\":1,}",
      "{1:2}",  "[",       "[1",        "[1,]",     "[,1]",          "\"abc",     "\"a\\",      std::string("\"a\x01\""),
      "{\"a\":1 \"b\":2}", "[1 2]", "{\"a\":}", "]",
  };
  for (const std::string& input : inputs) {
    JSONDuplicateKeyValidator scan(bytesOf(input));
    EXPECT_THROW(scan.parseValue(), JSONDuplicateKeyValidator::ValidationError) << input;
  }
}

TEST(JSONDuplicateKeyValidator, UndecodableNamesFailWithTheReadersError) {
  for (const std::string input : {R"({"a\x":1})", R"({"\ud800":1})"}) {
    JSONDuplicateKeyValidator scan(bytesOf(input));
    EXPECT_THROW(scan.parseValue(), Platform::Json::DecodingError) << input;
  }
}
