#include <gtest/gtest.h>

#include <set>

#include "Platform/Foundation/Resources.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

namespace {

using namespace Platform;

TEST(UUIDTests, RandomIsVersionFourUpperCaseAndParsesInEitherCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id = UUID::random();
    std::string text = id.uuidString();
    ASSERT_EQ(36u, text.size());
    EXPECT_EQ('4', text[14]);
    EXPECT_NE(std::string::npos, std::string("89AB").find(text[19]));
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z');
    EXPECT_EQ(id, UUID::parse(text));
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(id, UUID::parse(lower));
    seen.insert(text);
  }
  EXPECT_EQ(64u, seen.size());
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                          "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"}) {
    EXPECT_FALSE(UUID::parse(bad)) << bad;
  }
}

TEST(TextTests, TrimsTheFullUnicodeWhiteSpaceSet) {
  EXPECT_EQ("a b", Text::trimmed(" \t\n a b \r\n"));
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEXT LINE
  EXPECT_EQ("x", Text::trimmed("\u00A0\u3000x\u2028\u0085"));
  EXPECT_TRUE(Text::isBlank("\u2003\u00A0\n"));
  EXPECT_FALSE(Text::isBlank("\u200B"));  // ZERO WIDTH SPACE is not white space
  EXPECT_TRUE(Text::isBlank(""));
}

TEST(TextTests, OrdinaryEqualityIsCanonicalButExactMatchIsBytes) {
  const std::string composed = "caf\u00E9";
  const std::string decomposed = "cafe\u0301";
  EXPECT_TRUE(Text::equal(composed, decomposed));
  EXPECT_EQ(Text::hash(composed), Text::hash(decomposed));
  EXPECT_FALSE(Text::exactTextMatch(composed, decomposed));
  EXPECT_TRUE(Text::exactTextMatch(composed, composed));
  EXPECT_FALSE(Text::equal("a", "b"));
}

TEST(TextTests, DecodeReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string bytes;
    std::u32string expected;
  };
  const Case cases[] = {
      {"a\x80" "b", U"a\uFFFDb"},
      {"\xE2\x82", U"\uFFFD"},                 // truncated 3-byte sequence: one replacement
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate is invalid byte by byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82" "A", U"\uFFFDA"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Text::decodeUTF8(c.bytes));
}

TEST(TextTests, CountsUserPerceivedCharactersAndLowercases) {
  EXPECT_EQ(0u, Text::characterCount(""));
  EXPECT_EQ(7u, Text::characterCount("abcdef0"));
  EXPECT_EQ(1u, Text::characterCount("e\xCC\x81"));                        // e + combining acute
  EXPECT_EQ(1u, Text::characterCount("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"));  // one flag, two scalars
  EXPECT_EQ(2u, Text::characterCount("\r\n\n"));
  EXPECT_EQ("photo.jpg", Text::lowercased("Photo.JPG"));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", Text::lowercased("\xC3\x89T\xC3\x89"));
}

TEST(ResourcesTests, FindsTheDomainBundleInTheBuildTree) {
  EXPECT_TRUE(Resources::bundle("LumoraNative_LumoraDomain.bundle").has_value());
  EXPECT_FALSE(Resources::bundle("Missing.bundle").has_value());
}

}  // namespace
