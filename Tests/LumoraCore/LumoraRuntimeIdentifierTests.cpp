#include <gtest/gtest.h>

#include <vector>

#include "LumoraCore/LumoraRuntimeIdentifier.h"

namespace Identifier = LumoraCore::LumoraRuntimeIdentifier;

namespace {

std::vector<std::uint8_t> masked(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c) ^ Identifier::mask);
  return out;
}

}  // namespace

TEST(LumoraRuntimeIdentifier, DecodesMaskedTextBack) {
  EXPECT_EQ("", Identifier::decode({}));
  for (std::string_view text : {"goodHigh", "a", "caf\u00e9 \u2014 \u00d7 \U0001F600", "with\nnewline"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text, Identifier::decode(masked(text)));
  }
}

TEST(LumoraRuntimeIdentifier, InvalidUtf8BecomesReplacementCharacters) {
  // A lone continuation byte, a truncated three-byte sequence and an overlong encoding.
  std::string bytes = "a\x80" "b\xE2\x82" "c\xC0\xAF";
  std::vector<std::uint8_t> input;
  for (char c : bytes) input.push_back(static_cast<std::uint8_t>(c) ^ Identifier::mask);
  EXPECT_EQ("a\uFFFDb\uFFFDc\uFFFD\uFFFD", Identifier::decode(input));
}
