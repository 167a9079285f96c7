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

// {"k":{"k":{ ... {"k":0,"k":0} ... ,"k":0},"k":0}: one name repeated in every one of `depth` nested objects.
std::string nestedRepeats(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "0";
  for (int i = 0; i < depth; ++i) text += ",\"k\":0}";
  return text;
}

TEST(JSONDuplicateKeyValidator, RecordsRepeatsOnlyUpToTheDepthAsked) {
  const std::string text = nestedRepeats(4);
  struct Case {
    std::size_t depth;
    std::size_t recorded;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{100, 4}}) {
    JSONDuplicateKeyValidator scan(bytesOf(text));
    scan.recordDuplicatesUpToDepth(c.depth);
    scan.parseValue();
    ASSERT_EQ(scan.duplicates().size(), c.recorded) << c.depth;
    // Innermost objects close first; the top level is last, with an empty path.
    EXPECT_EQ(scan.duplicates().back(), (Duplicate{{}, "k"})) << c.depth;
    for (const Duplicate& d : scan.duplicates()) EXPECT_LE(d.path.size(), c.depth);
  }
  // A header of ten thousand nested objects repeating one name: a shallow scan records one
  // repeat instead of ten thousand paths of up to ten thousand names each.
  const std::string deep = nestedRepeats(10000);
  JSONDuplicateKeyValidator scan(bytesOf(deep));
  scan.recordDuplicatesUpToDepth(1);
  scan.parseValue();
  EXPECT_EQ(scan.duplicates(), (std::vector<Duplicate>{{{"k"}, "k"}, {{}, "k"}}));
  EXPECT_TRUE(scan.atEnd());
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
