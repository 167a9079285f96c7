#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <atomic>
#include <thread>

#include "LumoraTokenizer/FluxKlein4BPromptEncoder.h"
#include "LumoraTokenizer/TextBPETokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Support/TemporaryDirectory.h"
#include "TokenizerFixtures.h"

using namespace LumoraTokenizer;
using TokenizerFixtures::Document;
using TokenizerFixtures::symbols;
using Kind = TextTokenizerErrorKind;
using IDs = std::vector<std::int64_t>;

namespace {

TextTokenizerError constructionError(const std::string& json, std::int64_t capacity = 16,
                                     std::string_view pattern = defaultPretokenizerPattern) {
  try {
    TextBPETokenizer tokenizer(json, capacity, pattern);
  } catch (const TextTokenizerError& e) {
    return e;
  }
  ADD_FAILURE() << "construction succeeded";
  return TextTokenizerError::invalidPretokenizerGrammar();
}

template <class F>
TextTokenizerError errorOf(F&& f) {
  try {
    f();
  } catch (const TextTokenizerError& e) {
    return e;
  }
  ADD_FAILURE() << "no TextTokenizerError";
  return TextTokenizerError::invalidPretokenizerGrammar();
}

std::string withMerges(const std::string& mergesJSON) {
  Document base;
  auto doc = nlohmann::json::parse(base.json());
  doc["model"]["merges"] = nlohmann::json::parse(mergesJSON);
  doc["model"]["vocab"]["ab"] = 300;
  doc["model"]["vocab"]["abc"] = 301;
  return doc.dump();
}

}  // namespace

TEST(TextBPETokenizer, ByteSymbolsFollowTheByteLevelAlphabet) {
  auto table = TextBPETokenizer::makeByteSymbols();
  const std::pair<int, char32_t> cases[] = {{0, 0x100},  {10, 0x10A}, {32, 0x120}, {127, 0x121}, {160, 0x142},
                                            {173, 0x143}, {33, U'!'},  {'A', U'A'}, {161, 0xA1},  {255, 0xFF}};
  for (auto [byte, cp] : cases) {
    std::string expected;
    Platform::Text::appendUTF8(expected, cp);
    EXPECT_EQ(table[static_cast<std::size_t>(byte)], expected) << byte;
  }
  TextBPETokenizer tokenizer(Document().json(), 0);
  EXPECT_EQ(tokenizer.byteValues().size(), 256u);
  EXPECT_EQ(tokenizer.byteValues().at("\xC4\xA0"), 32);  // U+0120 is the space
}

TEST(TextBPETokenizer, ConstructionChecksInOrder) {
  struct Case {
    const char* name;
    std::string json;
    std::int64_t capacity;
    TextTokenizerError expected;
  };
  const std::string base = Document().json();
  const Case cases[] = {
      {"negative capacity wins over a bad document", "not json", -1, TextTokenizerError::invalidCacheCapacity(-1)},
      {"three-part string", withMerges(R"(["a b","ab c","x y z"])"), 4, TextTokenizerError::invalidMerge(2, "x y z")},
      {"three-part array", withMerges(R"([["a","b"],["x","y","z"]])"), 4,
       TextTokenizerError::invalidMerge(1, "x y z")},
      {"leading space gives an empty part", withMerges(R"([" ab"])"), 4, TextTokenizerError::invalidMerge(0, " ab")},
      {"no space gives one part", withMerges(R"(["ab"])"), 4, TextTokenizerError::invalidMerge(0, "ab")},
      {"duplicate at its second position", withMerges(R"(["a b",["a","b"]])"), 4,
       TextTokenizerError::duplicateMerge("a", "b")},
      {"concatenation missing", withMerges(R"(["b c"])"), 4,
       TextTokenizerError::text(Kind::missingVocabularyPiece, "bc")},
      {"left part missing", withMerges(R"(["\u4e00 a"])"), 4,
       TextTokenizerError::text(Kind::missingVocabularyPiece, "\xE4\xB8\x80")},
      {"merge of another type", withMerges(R"([7])"), 4,
       TextTokenizerError::text(Kind::invalidJSON, "Expected to decode a string at \"model.merges[0]\" but found a number instead.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constructionError(c.json, c.capacity), c.expected) << c.name << ": " << constructionError(c.json, c.capacity).what();
  }
  // Seven good merges, then three parts at position 7, as a string and as an array.
  Document seven;
  for (const char* pair : {"ab", "cd", "ef", "gh", "ij", "kl", "mn"}) seven.merge(std::string(1, pair[0]), std::string(1, pair[1]));
  auto doc = nlohmann::json::parse(seven.json());
  doc["model"]["merges"].push_back("p q r");
  EXPECT_EQ(constructionError(doc.dump()), TextTokenizerError::invalidMerge(7, "p q r"));
  doc["model"]["merges"][7] = nlohmann::json::array({"p", "q", "r"});
  EXPECT_EQ(constructionError(doc.dump()), TextTokenizerError::invalidMerge(7, "p q r"));
}

TEST(TextBPETokenizer, InvalidDocumentsAndAddedTokens) {
  EXPECT_EQ(constructionError("{").kind(), Kind::invalidJSON);
  EXPECT_EQ(constructionError(R"({"model":{"vocab":{}}})").kind(), Kind::invalidJSON);
  EXPECT_EQ(constructionError(R"({"model":{"vocab":{"a":1.5},"merges":[]}})").kind(), Kind::invalidJSON);
  EXPECT_EQ(constructionError(R"({"model":{"vocab":{"a":1},"merges":[]},"added_tokens":[{"content":"x"}]})").kind(),
            Kind::invalidJSON);

  EXPECT_EQ(constructionError(Document().added(500, "").json()), TextTokenizerError::text(Kind::invalidAddedToken, ""));
  EXPECT_EQ(constructionError(Document().added(500, "<x>").added(501, "<x>").json()),
            TextTokenizerError::text(Kind::invalidAddedToken, "<x>"));
  // "a" is vocabulary id 97: another id clashes, the same id does not.
  EXPECT_EQ(constructionError(Document().added(5, "a").json()), TextTokenizerError::text(Kind::invalidAddedToken, "a"));
  EXPECT_NO_THROW(TextBPETokenizer(Document().added(97, "a").json(), 0));
  // A content outside the vocabulary may reuse a vocabulary id.
  TextBPETokenizer reuse(Document().added(7, "<x>").json(), 0);
  EXPECT_EQ(reuse.decode({7}, false), "<x>");

  EXPECT_EQ(constructionError(Document().json(), 0, "(unclosed"), TextTokenizerError::invalidPretokenizerGrammar());
  // Null and absent "added_tokens" mean none.
  EXPECT_NO_THROW(TextBPETokenizer(R"({"model":{"vocab":{},"merges":[]},"added_tokens":null})", 0));

  EXPECT_EQ(errorOf([] { TextBPETokenizer::contentsOf("/nonexistent/tokenizer.json", 0); }),
            TextTokenizerError::text(Kind::unreadableTokenizer, "/nonexistent/tokenizer.json"));
}

TEST(TextBPETokenizer, EncodesEmptyTextWithOrWithoutAddedTokens) {
  TextBPETokenizer plain(Document().json(), 4);
  TextBPETokenizer framed(Document().added(900, "<|im_start|>").json(), 4);
  EXPECT_EQ(plain.encode(""), IDs{});
  EXPECT_EQ(framed.encode(""), IDs{});
}

TEST(TextBPETokenizer, WithoutAddedTokensFramingTextIsOrdinaryText) {
  TextBPETokenizer tokenizer(Document().json(), 4);
  IDs ids = tokenizer.encode("<|im_start|>");
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(tokenizer.decode(ids, true), "<|im_start|>");
  EXPECT_EQ(errorOf([&] { tokenizer.addedTokenID("<|im_start|>"); }),
            TextTokenizerError::text(Kind::missingSpecialToken, "<|im_start|>"));
  EXPECT_TRUE(tokenizer.addedTokenIDs().empty());
  EXPECT_TRUE(tokenizer.specialTokenIDs().empty());
}

TEST(TextBPETokenizer, SplitsAtAddedTokensWithoutMergingAcrossThem) {
  Document doc;
  doc.word("ab").added(900, "<|im_start|>").added(901, "<a>").added(902, "<a>>").added(903, "b<").added(904, "<t>", false);
  TextBPETokenizer tokenizer(doc.json(), 8);
  const auto ab = doc.id("ab");
  // The token first, then BPE of the rest; "a" and "b" on both sides of a token do not merge.
  EXPECT_EQ(tokenizer.encode("<|im_start|>ab"), (IDs{900, ab}));
  EXPECT_EQ(tokenizer.encode("a<|im_start|>b"), (IDs{'a', 900, 'b'}));
  // Same start: the longer wins. Earlier start wins over a longer later one.
  EXPECT_EQ(tokenizer.encode("<a>>"), (IDs{902}));
  EXPECT_EQ(tokenizer.encode("ab<a>"), (IDs{'a', 903, 'a', '>'}));
  // A non-special added token is still emitted as its id.
  EXPECT_EQ(tokenizer.encode(" <t> "), (IDs{' ', 904, ' '}));
  EXPECT_EQ(tokenizer.orderedAddedTokens(), (std::vector<std::string>{"<|im_start|>", "<a>>", "<a>", "<t>", "b<"}));
}

// A long prompt with many added tokens, some overlapping and some that stop occurring, against
// the plain rule: at each point the earliest occurrence wins, the longer one at equal starts.
TEST(TextBPETokenizer, LongTextsSplitAtEveryAddedTokenOccurrence) {
  const std::vector<std::string> tokens = {"<a>", "<a>>", "b<", "a>b<", "<|x|>", "x|>", "<once>", "zz"};
  Document doc;
  for (std::size_t i = 0; i < tokens.size(); ++i) doc.added(900 + static_cast<std::int64_t>(i), tokens[i]);
  TextBPETokenizer tokenizer(doc.json(), 0);
  const std::vector<std::string>& ordered = tokenizer.orderedAddedTokens();

  std::string text = "<once>";
  std::uint32_t state = 12345;
  const std::vector<std::string> fillers = {"a", ">", "b", "<", "x", "|", " ", "z", "q"};
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t pick = (state >> 16) % 20;
    text += pick < 7 ? tokens[pick] : fillers[pick % fillers.size()];
  }

  IDs expected;
  for (std::size_t cursor = 0; cursor < text.size();) {
    std::size_t bestStart = std::string::npos;
    const std::string* best = nullptr;
    for (const std::string& token : ordered) {
      const std::size_t at = text.find(token, cursor);
      if (at < bestStart) {
        bestStart = at;
        best = &token;
      }
    }
    const std::size_t stop = best == nullptr ? text.size() : bestStart;
    for (std::size_t i = cursor; i < stop; ++i) expected.push_back(static_cast<unsigned char>(text[i]));
    if (best == nullptr) break;
    expected.push_back(tokenizer.addedTokenID(*best));
    cursor = bestStart + best->size();
  }
  EXPECT_EQ(tokenizer.encode(text), expected);
}

TEST(TextBPETokenizer, SpecialAndNonSpecialAddedTokens) {
  TextBPETokenizer tokenizer(Document().added(900, "<s>").added(901, "<t>", false).added(902, "<u>", std::nullopt).json(), 0);
  EXPECT_EQ(tokenizer.addedTokenID("<t>"), 901);
  EXPECT_EQ(tokenizer.specialTokenID("<s>"), 900);
  EXPECT_EQ(errorOf([&] { tokenizer.specialTokenID("<t>"); }), TextTokenizerError::text(Kind::missingSpecialToken, "<t>"));
  EXPECT_EQ(errorOf([&] { tokenizer.specialTokenID("<u>"); }), TextTokenizerError::text(Kind::missingSpecialToken, "<u>"));
  const IDs ids{900, 'x', 901, 902};
  EXPECT_EQ(tokenizer.decode(ids, true), "x<t><u>");
  EXPECT_EQ(tokenizer.decode(ids, false), "<s>x<t><u>");
}

TEST(TextBPETokenizer, AddedTokensMatchCanonicalEquivalents) {
  // U+1EC7 (e with dot below and circumflex) as a token; the text spells it decomposed and
  // with the marks in the other canonical order, and is not normalised.
  TextBPETokenizer tokenizer(Document().added(900, "\xE1\xBB\x87").json(), 0);
  EXPECT_EQ(tokenizer.encode("xe\xCC\x82\xCC\xA3y"), (IDs{'x', 900, 'y'}));
  // A token cannot end inside a combining sequence: U+1EB9 (e with dot below) then U+0302.
  TextBPETokenizer partial(Document().added(901, "\xE1\xBA\xB9").json(), 0);
  EXPECT_EQ(partial.encode("\xE1\xBA\xB9\xCC\x82").size(), 5u);
  EXPECT_EQ(partial.encode("\xE1\xBA\xB9!"), (IDs{901, '!'}));
}

TEST(TextBPETokenizer, PretokenizerPiecesWithTheDefaultPattern) {
  Document doc;
  const std::string G = symbols(" ");
  // Merges that would only fire if the pieces were cut wrongly.
  doc.merge("I", "'").merge("'", "m").merge(G, G).merge(G, "h").merge(G + "h", "i");
  TextBPETokenizer tokenizer(doc.json(), 8);
  // "I'm" is "I" and "'m"; inside one piece "I'" would merge first.
  EXPECT_EQ(tokenizer.encode("I'm"), (IDs{'I', doc.id("'m")}));
  // Two spaces before a word are " " and " hi"; inside one piece the spaces would merge.
  EXPECT_EQ(tokenizer.encode("  hi"), (IDs{doc.id(G), doc.id(G + "hi")}));
  // Space and line feed go through U+0120 and U+010A.
  EXPECT_EQ(tokenizer.encode(" \n"), (IDs{32, 10}));
  EXPECT_EQ(tokenizer.tokenPieces().at(10), "\xC4\x8A");
}

TEST(TextBPETokenizer, MergeLoopTakesLowestRankThenLeftmost) {
  Document doc;
  doc.merge("b", "c").merge("a", "b").merge("a", "bc").merge("a", "a");
  TextBPETokenizer tokenizer(doc.json(), 0, "[a-z]+");
  EXPECT_EQ(tokenizer.encode("abc"), (IDs{doc.id("abc")}));
  // Equal pairs merge left to right in one pass: "aaa" -> "aa" + "a".
  EXPECT_EQ(tokenizer.encode("aaa"), (IDs{doc.id("aa"), 'a'}));
  EXPECT_EQ(tokenizer.mergeRank({"a", "b"}), 1);
  EXPECT_EQ(tokenizer.mergeRank({"x", "y"}), std::nullopt);
}

TEST(TextBPETokenizer, UncoveredInputAndMissingPieces) {
  TextBPETokenizer letters(Document().json(), 4, "\\p{L}+");
  EXPECT_EQ(errorOf([&] { letters.encode("abc 123"); }), TextTokenizerError::text(Kind::uncoveredInput, " 123"));
  EXPECT_EQ(errorOf([&] { letters.encode("1abc"); }), TextTokenizerError::text(Kind::uncoveredInput, "1abc"));
  // A byte whose symbol is not in the vocabulary has no id.
  auto doc = nlohmann::json::parse(Document().json());
  doc["model"]["vocab"].erase("z");
  TextBPETokenizer missing(doc.dump(), 4);
  EXPECT_EQ(errorOf([&] { missing.encode("pizza"); }), TextTokenizerError::text(Kind::missingVocabularyPiece, "z"));
  EXPECT_EQ(missing.cachedWordCount(), 0u);
}

TEST(TextBPETokenizer, CacheEvictsTheSmallestKey) {
  TextBPETokenizer tokenizer(Document().json(), 2, "\\S+|\\s+");
  tokenizer.encode("b");
  tokenizer.encode("a");
  EXPECT_EQ(tokenizer.cachedWordCount(), 2u);
  tokenizer.encode("a b");  // all cached: nothing changes
  EXPECT_EQ(tokenizer.cachedWordCount(), 2u);
  tokenizer.encode("c");  // evicts "a" whatever the order of arrival
  EXPECT_EQ(tokenizer.cachedWordCount(), 2u);
  // Encoding still gives the same ids after eviction.
  EXPECT_EQ(tokenizer.encode("a"), (IDs{'a'}));

  TextBPETokenizer uncached(Document().json(), 0, "\\S+|\\s+");
  EXPECT_EQ(uncached.encode("hello world"), tokenizer.encode("hello world"));
  EXPECT_EQ(uncached.cachedWordCount(), 0u);
}

TEST(TextBPETokenizer, DecodingBytesAndText) {
  TextBPETokenizer tokenizer(Document().added(900, "<s>").json(), 0);
  const IDs euro = tokenizer.encode("\xE2\x82\xAC");  // three byte symbols
  ASSERT_EQ(euro.size(), 3u);
  const IDs cut{euro[0], euro[1]};
  EXPECT_EQ(tokenizer.decodeBytes(cut, false), (std::vector<std::uint8_t>{0xE2, 0x82}));
  EXPECT_EQ(tokenizer.decode(cut, false), "\xEF\xBF\xBD");
  EXPECT_EQ(tokenizer.decode({}, false), "");
  EXPECT_EQ(errorOf([&] { tokenizer.decode({'a', 12345, 'b'}, false); }), TextTokenizerError::invalidTokenID(12345));
  // A piece whose characters are not byte symbols cannot be decoded.
  auto doc = nlohmann::json::parse(Document().json());
  doc["model"]["vocab"]["\xE4\xB8\x80"] = 400;
  TextBPETokenizer odd(doc.dump(), 0);
  EXPECT_EQ(errorOf([&] { odd.decodeBytes({400}, false); }),
            TextTokenizerError::text(Kind::missingVocabularyPiece, "\xE4\xB8\x80"));
}

TEST(TextBPETokenizer, VocabularySize) {
  EXPECT_EQ(TextBPETokenizer(R"({"model":{"vocab":{},"merges":[]}})", 0).vocabularySize(), 0);
  EXPECT_EQ(TextBPETokenizer(Document().json(), 0).vocabularySize(), 256);
  EXPECT_EQ(TextBPETokenizer(Document().added(151645, "<|im_end|>").json(), 0).vocabularySize(), 151646);
}

TEST(TextBPETokenizer, NormalisationAppliesOnlyWhenAsked) {
  Document doc;
  doc.word("\xC3\xA9");
  TextBPETokenizer composed(doc.json(), 0, defaultPretokenizerPattern, TextTokenizerNormalization::precomposed);
  TextBPETokenizer asIs(doc.json(), 0, defaultPretokenizerPattern, TextTokenizerNormalization::none);
  EXPECT_EQ(composed.encode("e\xCC\x81"), (IDs{doc.id(symbols("\xC3\xA9"))}));
  EXPECT_EQ(asIs.encode("e\xCC\x81").size(), 3u);
  // Ill-formed input reads as U+FFFD rather than failing.
  EXPECT_EQ(asIs.decode(asIs.encode("a\xFF"), false), "a\xEF\xBF\xBD");
}

TEST(TextBPETokenizer, SharedBetweenThreads) {
  Document doc;
  doc.word(" quick").word(" brown").word(" fox");
  auto tokenizer = std::make_shared<TextBPETokenizer>(doc.json(), 3);
  const std::string text = "the quick brown fox jumps over the lazy dog 12 times";
  const IDs expected = TextBPETokenizer(doc.json(), 0).encode(text);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (tokenizer->encode(text) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(tokenizer->cachedWordCount(), 3u);
}

// Expected ids come from an independent tokenizer over the same file (fixtures/make_cases.sh).
TEST(TextBPETokenizer, Qwen3VocabularyMatchesIndependentTokenizer) {
  LUMORA_QWEN3_TOKENIZER_OR_END(file);
  std::ifstream in(std::string(LUMORA_TOKENIZER_FIXTURES_DIR) + "/qwen3_cases.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in)["cases"];
  ASSERT_GE(cases.size(), 10u);
  auto flux = TextBPETokenizer::contentsOf(*file, 4096, FluxKlein4BPromptEncoder::pretokenizerPattern,
                                           TextTokenizerNormalization::precomposed);
  auto possessive = TextBPETokenizer::contentsOf(*file, 4096, defaultPretokenizerPattern,
                                                 TextTokenizerNormalization::precomposed);
  EXPECT_EQ(flux->addedTokenID("<|endoftext|>"), 151643);
  EXPECT_EQ(flux->specialTokenID("<|im_end|>"), 151645);
  EXPECT_EQ(flux->addedTokenID("<think>"), 151667);
  EXPECT_THROW(flux->specialTokenID("<think>"), TextTokenizerError);
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    const IDs expected = c["ids"].get<IDs>();
    EXPECT_EQ(flux->encode(text), expected) << text;
    EXPECT_EQ(possessive->encode(text), expected) << text;
    EXPECT_EQ(flux->decode(expected, false), Platform::Text::nfc(text)) << text;
  }
}
