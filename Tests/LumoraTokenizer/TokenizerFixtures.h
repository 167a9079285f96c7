#pragma once
// Small synthetic tokenizer.json documents: every byte symbol is in the vocabulary (ids 0-255,
// in byte order), each merge adds its result with the next id, and added tokens are listed as given.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TokenizerFixtures {

struct Added {
  std::int64_t id;
  std::string content;
  std::optional<bool> special;  // absent: no "special" key
};

class Document {
 public:
  Document();
  // A merge of two pieces written in byte symbols (use `symbols`); adds left+right to the vocabulary.
  Document& merge(const std::string& left, const std::string& right);
  // Merges that make `text` (plain UTF-8) one piece, added left to right until BPE yields it whole.
  Document& word(const std::string& text);
  Document& added(std::int64_t id, std::string content, std::optional<bool> special = true);
  std::int64_t id(const std::string& piece) const;
  std::string json() const;
  std::filesystem::path write(const std::filesystem::path& file) const;

 private:
  std::vector<std::pair<std::string, std::int64_t>> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::vector<Added> added_;
};

// The text in byte symbols (" the" -> "Ġthe").
std::string symbols(const std::string& text);

// The Qwen3 tokenizer.json fetched by scripts/fetch-test-vocabulary, when present.
std::optional<std::filesystem::path> qwen3TokenizerFile();
// True when the developer opted out of the real vocabulary (LUMORA_SKIP_TEST_VOCABULARY=1).
bool vocabularyMayBeMissing();

// Declares `file`, the Qwen3 tokenizer.json. Without it the test fails, or skips when the
// developer opted out: a missing vocabulary must not pass unnoticed.
#define LUMORA_QWEN3_TOKENIZER_OR_END(file)                                                        \
  const auto file = TokenizerFixtures::qwen3TokenizerFile();                                       \
  if (!file) {                                                                                     \
    if (TokenizerFixtures::vocabularyMayBeMissing()) {                                             \
      GTEST_SKIP() << "Qwen3 tokenizer.json not present (LUMORA_SKIP_TEST_VOCABULARY=1)";          \
    }                                                                                              \
    FAIL() << "Qwen3 tokenizer.json not present; run scripts/fetch-test-vocabulary, or set "      \
              "LUMORA_SKIP_TEST_VOCABULARY=1 to skip the tests that need it";                      \
  }

}  // namespace TokenizerFixtures
