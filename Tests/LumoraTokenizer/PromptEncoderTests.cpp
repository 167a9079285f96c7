#include <gtest/gtest.h>

#include "LumoraTokenizer/FluxKlein4BPromptEncoder.h"
#include "LumoraTokenizer/LumoraNative2PromptEncoder.h"
#include "LumoraTokenizer/LumoraPromptEncoder.h"
#include "Platform/Foundation/MappedFile.h"
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cerrno>
#include "Support/TemporaryDirectory.h"
#include "TokenizerFixtures.h"
#include "Platform/Json/Json.h"

using namespace LumoraTokenizer;
using TokenizerFixtures::Document;
using TokenizerFixtures::symbols;
using IDs = std::vector<std::int64_t>;
using Role = FluxKlein4BPromptGrid::Role;

namespace {

Document fluxDocument() {
  Document doc;
  doc.merge(symbols("\n"), symbols("\n"));
  doc.added(151643, "<|endoftext|>").added(151644, "<|im_start|>").added(151645, "<|im_end|>");
  doc.added(151667, "<think>", false).added(151668, "</think>", false);
  return doc;
}

// Frame tokens with fluxDocument: head <|im_start|> u s e r \n (6); tail <|im_end|> \n
// <|im_start|> a s s i s t a n t \n <think> \n\n </think> \n\n (17).
constexpr std::size_t fluxFrameTokens = 23;

template <class E, class F>
E errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected error not thrown");
}

// The words that make the native system prefix 34 tokens and the suffix 5.
Document nativeDocument(bool splitSystem = false) {
  Document doc;
  if (splitSystem) {
    doc.word("sys").word("tem");
  } else {
    doc.word("system");
  }
  for (const char* w : {"Describe", " the", " image", " by", " detailing", " color", " shape", " size", " texture",
                        " quantity", " text", " spatial", " relationships", " of", " objects", " and", " background",
                        "user", "assistant"}) {
    doc.word(w);
  }
  doc.added(151643, "<|endoftext|>").added(151644, "<|im_start|>").added(151645, "<|im_end|>");
  return doc;
}

}  // namespace

TEST(FluxKlein4BPromptEncoder, ChecksFrameTokenIDsInOrder) {
  TestSupport::TemporaryDirectory dir;
  auto message = [&](Document doc) -> std::string {
    return errorOf<FluxKlein4BPromptError>([&] { FluxKlein4BPromptEncoder(doc.write(dir / "t.json")); }).what();
  };
  Document swapped;
  swapped.added(151643, "<|endoftext|>").added(151645, "<|im_start|>").added(151644, "<|im_end|>");
  EXPECT_EQ(message(swapped), "FLUX tokenizer: Unexpected ID for <|im_start|>");
  Document allWrong;
  allWrong.added(1000, "<|endoftext|>").added(1001, "<|im_start|>").added(1002, "<|im_end|>");
  EXPECT_EQ(message(allWrong), "FLUX tokenizer: Unexpected ID for <|endoftext|>");

  Document noEnd;
  noEnd.added(151643, "<|endoftext|>").added(151644, "<|im_start|>");
  EXPECT_EQ(errorOf<TextTokenizerError>([&] { FluxKlein4BPromptEncoder(noEnd.write(dir / "n.json")); }),
            TextTokenizerError::text(TextTokenizerErrorKind::missingSpecialToken, "<|im_end|>"));
  // Non-special added tokens are accepted: the lookup is among all added tokens.
  Document plain;
  plain.added(151643, "<|endoftext|>", false).added(151644, "<|im_start|>", false).added(151645, "<|im_end|>", false);
  EXPECT_NO_THROW(FluxKlein4BPromptEncoder(plain.write(dir / "p.json")));
  // A reading failure reaches the caller as it is, reason included.
  const auto unreadable =
      errorOf<Platform::MappedFile::Failure>([&] { FluxKlein4BPromptEncoder(dir / "absent.json"); });
  EXPECT_EQ(unreadable.step(), Platform::MappedFile::Step::open);
  EXPECT_EQ(unreadable.path(), (dir / "absent.json").string());
  EXPECT_EQ(unreadable.code(), ENOENT);
}

TEST(FluxKlein4BPromptEncoder, EmptyPromptGridAndRoles) {
  TestSupport::TemporaryDirectory dir;
  FluxKlein4BPromptEncoder encoder(fluxDocument().write(dir / "t.json"));
  auto grid = encoder.promptGrid("");
  EXPECT_EQ(grid.promptBytes, (ByteRange{17, 17}));
  EXPECT_EQ(grid.rendered, "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(grid.encoding.untruncatedTokenCount, static_cast<std::int64_t>(fluxFrameTokens));
  EXPECT_EQ(grid.spans[0], (ByteRange{0, 12}));
  EXPECT_EQ(grid.encoding.inputIDs[0], 151644);
  auto roles = grid.roles();
  ASSERT_EQ(roles.size(), 512u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(roles[i], Role::prefix) << i;
  for (std::size_t i = 6; i < fluxFrameTokens; ++i) EXPECT_EQ(roles[i], Role::suffix) << i;
  EXPECT_EQ(roles[fluxFrameTokens], Role::padding);
  EXPECT_EQ(grid.encoding.inputIDs[fluxFrameTokens], 151643);
  EXPECT_EQ(grid.encoding.attentionMask[fluxFrameTokens], 0);
  EXPECT_EQ(grid.spans[fluxFrameTokens], std::nullopt);
  EXPECT_EQ(grid.encoding.positionIDs[511], 511);
  EXPECT_EQ(Platform::Json::rawValue(Role::padding), "padding");
  EXPECT_EQ(Platform::Json::fromRawValue<Role>("suffix"), Role::suffix);
  EXPECT_EQ(Platform::Json::fromRawValue<Role>("Suffix"), std::nullopt);
}

TEST(FluxKlein4BPromptEncoder, TokenStraddlingThePromptEdgeIsPrompt) {
  TestSupport::TemporaryDirectory dir;
  FluxKlein4BPromptEncoder encoder(fluxDocument().write(dir / "t.json"));
  // The head's "\n" and the prompt's "\n" form one token, bytes 16 ..< 18.
  auto grid = encoder.promptGrid("\nx");
  EXPECT_EQ(grid.spans[5], (ByteRange{16, 18}));
  auto roles = grid.roles();
  EXPECT_EQ(roles[4], Role::prefix);
  EXPECT_EQ(roles[5], Role::prompt);
  EXPECT_EQ(roles[6], Role::prompt);
  EXPECT_EQ(roles[7], Role::suffix);
}

TEST(FluxKlein4BPromptEncoder, TruncatesAndPadsTo512Rows) {
  TestSupport::TemporaryDirectory dir;
  FluxKlein4BPromptEncoder encoder(fluxDocument().write(dir / "t.json"));
  struct Case {
    std::size_t tokens;
    std::size_t padRows;
  };
  for (Case c : {Case{600, 0}, Case{512, 0}, Case{511, 1}}) {
    auto grid = encoder.promptGrid(std::string(c.tokens - fluxFrameTokens, 'a'));
    const auto& e = grid.encoding;
    EXPECT_EQ(e.untruncatedTokenCount, static_cast<std::int64_t>(c.tokens));
    ASSERT_EQ(e.inputIDs.size(), 512u);
    EXPECT_EQ(std::count(e.attentionMask.begin(), e.attentionMask.end(), 0), static_cast<std::ptrdiff_t>(c.padRows));
    EXPECT_EQ(std::count(grid.spans.begin(), grid.spans.end(), std::nullopt), static_cast<std::ptrdiff_t>(c.padRows));
    if (c.padRows == 1) {
      EXPECT_EQ(e.inputIDs[511], 151643);
    }
    if (c.tokens == 600) {
      EXPECT_EQ(e.inputIDs[511], 'a');
    }
  }
}

TEST(FluxKlein4BPromptEncoder, PromptIsComposedBeforeFraming) {
  TestSupport::TemporaryDirectory dir;
  FluxKlein4BPromptEncoder encoder(fluxDocument().write(dir / "t.json"));
  auto grid = encoder.promptGrid("e\xCC\x81");
  EXPECT_EQ(grid.normalizedPrompt, "\xC3\xA9");
  EXPECT_EQ(grid.promptBytes, (ByteRange{17, 19}));
  EXPECT_EQ(encoder.encode("e\xCC\x81"), grid.encoding);
}

TEST(FluxKlein4BPromptEncoder, RefusesTokensThatDoNotTileTheFramedText) {
  // An added token written decomposed matches the composed prompt but decodes to other bytes.
  TestSupport::TemporaryDirectory dir;
  Document doc = fluxDocument();
  doc.added(151700, "e\xCC\xA3\xCC\x82");
  FluxKlein4BPromptEncoder encoder(doc.write(dir / "t.json"));
  EXPECT_EQ(std::string(errorOf<FluxKlein4BPromptError>([&] { encoder.promptGrid("\xE1\xBB\x87"); }).what()),
            "FLUX tokenizer: Teacher token bytes do not tile the exact rendered prompt");
}

namespace {

// A grid of 20 token rows of 5 bytes each over a 100-byte text.
FluxKlein4BPromptGrid twentyRowGrid() {
  FluxKlein4BPromptGrid grid;
  grid.rendered = std::string(100, 'x');
  grid.encoding.attentionMask.assign(512, 0);
  grid.spans.assign(512, std::nullopt);
  for (std::int64_t j = 0; j < 20; ++j) {
    grid.encoding.attentionMask[static_cast<std::size_t>(j)] = 1;
    grid.spans[static_cast<std::size_t>(j)] = ByteRange{5 * j, 5 * j + 5};
  }
  return grid;
}

using StudentSpans = std::vector<std::optional<std::vector<std::int64_t>>>;

StudentSpans fourByteSpans(std::int64_t count) {
  StudentSpans spans;
  for (std::int64_t k = 0; k < count; ++k) spans.push_back(std::vector<std::int64_t>{4 * k, 4 * k + 4});
  return spans;
}

std::string rowMapError(const FluxKlein4BPromptGrid& grid, const StudentSpans& spans, std::int64_t tokens,
                        std::int64_t rows) {
  return errorOf<FluxKlein4BPromptError>([&] { grid.studentRowMap(spans, tokens, rows); }).detail();
}

}  // namespace

TEST(FluxKlein4BPromptGrid, StudentRowMap) {
  const auto grid = twentyRowGrid();
  const auto spans = fourByteSpans(25);
  auto map = grid.studentRowMap(spans, 25, 517);
  for (std::int64_t j = 0; j < 20; ++j) EXPECT_EQ(map[static_cast<std::size_t>(j)], (5 * j + 4) / 4) << j;
  for (std::int64_t j = 20; j < 512; ++j) EXPECT_EQ(map[static_cast<std::size_t>(j)], 5 + j) << j;

  EXPECT_EQ(rowMapError(grid, spans, 25, 40), "Teacher pad has no evaluated student pad query");
  EXPECT_EQ(rowMapError(grid, spans, 25, 516), "Teacher pad has no evaluated student pad query");
}

TEST(FluxKlein4BPromptGrid, StudentRowMapRefusals) {
  const auto grid = twentyRowGrid();
  const std::string dims = "Student/teacher grid dimensions differ";
  const std::string tiling = "Raw-verbatim student spans do not tile teacher render";
  EXPECT_EQ(rowMapError(grid, {}, 0, 600), dims);
  EXPECT_EQ(rowMapError(grid, fourByteSpans(25), 25, 24), dims);
  EXPECT_EQ(rowMapError(grid, fourByteSpans(25), 24, 600), dims);

  auto skipped = fourByteSpans(25);
  skipped[3] = std::vector<std::int64_t>{13, 16};
  EXPECT_EQ(rowMapError(grid, skipped, 25, 600), tiling);
  auto repeated = fourByteSpans(25);
  repeated[3] = std::vector<std::int64_t>{11, 16};
  EXPECT_EQ(rowMapError(grid, repeated, 25, 600), tiling);
  auto absent = fourByteSpans(25);
  absent[7] = std::nullopt;
  EXPECT_EQ(rowMapError(grid, absent, 25, 600), tiling);
  auto threeNumbers = fourByteSpans(25);
  threeNumbers[0] = std::vector<std::int64_t>{0, 2, 4};
  EXPECT_EQ(rowMapError(grid, threeNumbers, 25, 600), tiling);
  auto beyond = fourByteSpans(25);
  beyond[24] = std::vector<std::int64_t>{96, 101};
  EXPECT_EQ(rowMapError(grid, beyond, 25, 600), tiling);
  EXPECT_EQ(rowMapError(grid, fourByteSpans(24), 24, 600), "Student rendered bytes are incomplete");

  // Teacher bytes that no student token at or after the cursor holds: a row that goes back, and
  // a row beyond the text.
  auto back = twentyRowGrid();
  back.spans[1] = ByteRange{0, 3};
  EXPECT_EQ(rowMapError(back, fourByteSpans(25), 25, 600), "Teacher byte has no actual student token");
  auto past = twentyRowGrid();
  past.spans[19] = ByteRange{95, 101};
  EXPECT_EQ(rowMapError(past, fourByteSpans(25), 25, 600), "Teacher byte has no actual student token");
  auto wrongMask = twentyRowGrid();
  wrongMask.encoding.attentionMask[30] = 1;
  EXPECT_EQ(rowMapError(wrongMask, fourByteSpans(25), 25, 600), "Teacher pad has no evaluated student pad query");
}

TEST(FluxKlein4BPromptEncoder, Qwen3FramedPrompt) {
  LUMORA_QWEN3_TOKENIZER_OR_END(file);
  FluxKlein4BPromptEncoder encoder(*file);
  auto grid = encoder.promptGrid("A red fox in snow");
  // Framing tokens and prompt ids as the independent tokenizer gives them (fixtures/qwen3_cases.json).
  const IDs expected{151644, 872, 198, 32, 2518, 38835, 304, 11794, 151645, 198, 151644, 77091, 198, 151667, 271, 151668, 271};
  EXPECT_EQ(IDs(grid.encoding.inputIDs.begin(), grid.encoding.inputIDs.begin() + 17), expected);
  EXPECT_EQ(grid.encoding.untruncatedTokenCount, 17);
  auto roles = grid.roles();
  EXPECT_EQ(std::count(roles.begin(), roles.end(), Role::prefix), 3);
  EXPECT_EQ(std::count(roles.begin(), roles.end(), Role::prompt), 5);
  EXPECT_EQ(std::count(roles.begin(), roles.end(), Role::suffix), 9);
}

TEST(LumoraNative2PromptEncoder, FramesTo546Rows) {
  TestSupport::TemporaryDirectory dir;
  LumoraNative2PromptEncoder encoder(nativeDocument().write(dir / "t.json"));
  ASSERT_EQ(encoder.prefixIDs().size(), 34u);
  ASSERT_EQ(encoder.suffixIDs().size(), 5u);

  auto empty = encoder.encode("");
  ASSERT_EQ(empty.inputIDs.size(), 546u);
  for (std::size_t i = 0; i < 34; ++i) EXPECT_EQ(empty.positionIDs[i], static_cast<std::int64_t>(i));
  for (std::size_t i = 34; i < 541; ++i) {
    EXPECT_EQ(empty.inputIDs[i], 151643);
    EXPECT_EQ(empty.attentionMask[i], 0);
    EXPECT_EQ(empty.positionIDs[i], 33);
  }
  for (std::size_t i = 541; i < 546; ++i) EXPECT_EQ(empty.positionIDs[i], static_cast<std::int64_t>(i) - 541 + 34);
  ASSERT_EQ(empty.conditioningMask.size(), 512u);
  EXPECT_EQ(std::count(empty.conditioningMask.begin(), empty.conditioningMask.end(), true), 5);
  EXPECT_FALSE(empty.conditioningMask[506]);
  EXPECT_TRUE(empty.conditioningMask[507]);
  EXPECT_EQ(empty.userTokenCount, 0);
  EXPECT_EQ(empty.truncatedTokenCount, 0);
  EXPECT_EQ(empty.conditioningTokenBudget, 541);

  auto full = encoder.encode(std::string(507, 'a'));
  for (std::size_t i = 0; i < 546; ++i) EXPECT_EQ(full.positionIDs[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(std::count(full.conditioningMask.begin(), full.conditioningMask.end(), true), 512);
  EXPECT_EQ(full.truncatedTokenCount, 0);

  testing::internal::CaptureStderr();
  auto over = encoder.encode(std::string(600, 'a'));
  // The warning names the prompt's own token count, not the framed one.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[prompt-encoder] WARNING: prompt uses 600 tokens; conditioning contract keeps first 541. Tokens "
                "beyond the budget are dropped."),
            std::string::npos);
  EXPECT_EQ(over.userTokenCount, 600);
  EXPECT_EQ(over.conditioningTokenBudget, 541);
  EXPECT_EQ(over.truncatedTokenCount, 93);
  EXPECT_EQ(IDs(over.inputIDs.begin(), over.inputIDs.begin() + 34), encoder.prefixIDs());
  EXPECT_EQ(over.inputIDs[540], 'a');
  EXPECT_EQ(IDs(over.inputIDs.begin() + 541, over.inputIDs.end()), encoder.suffixIDs());
}

TEST(LumoraNative2PromptEncoder, ConstructionChecksInOrder) {
  TestSupport::TemporaryDirectory dir;
  EXPECT_EQ(errorOf<LumoraNative2PromptEncoderError>(
                [&] { LumoraNative2PromptEncoder(nativeDocument(true).write(dir / "a.json")); }),
            LumoraNative2PromptEncoderError::templateTokenCount("prefix", 34, 35));
  Document badPad = nativeDocument();
  auto json = nlohmann::json::parse(badPad.json());
  json["added_tokens"][0]["id"] = 7000;
  TestSupport::writeFile(dir / "b.json", json.dump());
  EXPECT_EQ(errorOf<LumoraNative2PromptEncoderError>([&] { LumoraNative2PromptEncoder(dir / "b.json"); }),
            LumoraNative2PromptEncoderError::padTokenID(151643, 7000));
  json["added_tokens"].erase(0);
  TestSupport::writeFile(dir / "c.json", json.dump());
  EXPECT_EQ(errorOf<TextTokenizerError>([&] { LumoraNative2PromptEncoder(dir / "c.json"); }),
            TextTokenizerError::text(TextTokenizerErrorKind::missingSpecialToken, "<|endoftext|>"));
  EXPECT_EQ(errorOf<TextTokenizerError>([&] { LumoraNative2PromptEncoder(dir / "none.json"); }),
            TextTokenizerError::text(TextTokenizerErrorKind::unreadableTokenizer, (dir / "none.json").string()));
}

TEST(LumoraPromptEncoder, PadsToTheAskedLength) {
  auto tokenizer = std::make_shared<TextBPETokenizer>(nativeDocument().json(), 16);
  LumoraPromptEncoder encoder(tokenizer);
  EXPECT_EQ(encoder.padTokenID(), 151643);
  EXPECT_EQ(encoder.endTokenID(), 151645);
  EXPECT_EQ(LumoraPromptEncoder::render("hi"), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");

  auto none = encoder.encode("aa", 0);
  EXPECT_TRUE(none.inputIDs.empty() && none.attentionMask.empty() && none.positionIDs.empty() &&
              none.textPositionIDs.empty() && none.fluxTextIDs.empty());
  EXPECT_EQ(none.unpaddedCount, 0);

  auto e = encoder.encode("aa", 16);
  EXPECT_EQ(e.unpaddedCount, 10);
  EXPECT_EQ(std::count(e.inputIDs.begin(), e.inputIDs.end(), 151643), 6);
  EXPECT_EQ(e.attentionMask[9], 1);
  EXPECT_EQ(e.attentionMask[10], 0);
  EXPECT_EQ(e.textPositionIDs[15], (IDs{15, 15, 15}));
  EXPECT_EQ(e.fluxTextIDs[15], (IDs{0, 0, 0, 15}));
  EXPECT_EQ(encoder.encode("aa").inputIDs.size(), 1024u);
  EXPECT_EQ(encoder.encode("aa", 4).unpaddedCount, 4);
}

TEST(LumoraPromptEncoder, NeedsSpecialFrameTokens) {
  Document doc;
  doc.added(151643, "<|endoftext|>").added(151644, "<|im_start|>", false).added(151645, "<|im_end|>");
  auto tokenizer = std::make_shared<TextBPETokenizer>(doc.json(), 0);
  EXPECT_EQ(errorOf<TextTokenizerError>([&] { LumoraPromptEncoder encoder(tokenizer); }),
            TextTokenizerError::text(TextTokenizerErrorKind::missingSpecialToken, "<|im_start|>"));
}

TEST(LumoraNative2PromptEncoder, Qwen3FrameLengths) {
  LUMORA_QWEN3_TOKENIZER_OR_END(file);
  LumoraNative2PromptEncoder encoder(*file);
  EXPECT_EQ(encoder.prefixIDs().size(), 34u);
  EXPECT_EQ(encoder.suffixIDs().size(), 5u);
  EXPECT_EQ(encoder.encode("A red fox in snow").userTokenCount, 5);
}
