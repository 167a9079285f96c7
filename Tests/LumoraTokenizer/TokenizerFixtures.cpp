#include "TokenizerFixtures.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "LumoraTokenizer/TextBPETokenizer.h"
#include "Support/TemporaryDirectory.h"

namespace TokenizerFixtures {

namespace {
const std::array<std::string, 256>& byteSymbols() {
  static const auto table = LumoraTokenizer::TextBPETokenizer::makeByteSymbols();
  return table;
}
}  // namespace

std::string symbols(const std::string& text) {
  std::string out;
  for (unsigned char b : text) out += byteSymbols()[b];
  return out;
}

Document::Document() {
  for (int b = 0; b < 256; ++b) vocab_.emplace_back(byteSymbols()[static_cast<std::size_t>(b)], b);
}

Document& Document::merge(const std::string& left, const std::string& right) {
  merges_.emplace_back(left, right);
  const std::string joined = left + right;
  for (const auto& [piece, id] : vocab_) {
    if (piece == joined) return *this;
  }
  vocab_.emplace_back(joined, static_cast<std::int64_t>(vocab_.size()));
  return *this;
}

Document& Document::word(const std::string& text) {
  // Simulates BPE with the merges so far and adds the merge of the first two symbols until the
  // word comes out whole; new merges rank last, so earlier words keep their tokens.
  std::vector<std::string> start;
  for (unsigned char b : text) start.push_back(byteSymbols()[b]);
  while (true) {
    std::vector<std::string> s = start;
    while (s.size() >= 2) {
      std::size_t bestRank = merges_.size();
      std::pair<std::string, std::string> best;
      for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        for (std::size_t r = 0; r < bestRank; ++r) {
          if (merges_[r].first == s[i] && merges_[r].second == s[i + 1]) {
            bestRank = r;
            best = merges_[r];
            break;
          }
        }
      }
      if (bestRank == merges_.size()) break;
      std::vector<std::string> next;
      for (std::size_t i = 0; i < s.size();) {
        if (i + 1 < s.size() && s[i] == best.first && s[i + 1] == best.second) {
          next.push_back(s[i] + s[i + 1]);
          i += 2;
        } else {
          next.push_back(s[i++]);
        }
      }
      s = next;
    }
    if (s.size() <= 1) return *this;
    merge(s[0], s[1]);
  }
}

Document& Document::added(std::int64_t id, std::string content, std::optional<bool> special) {
  added_.push_back(Added{id, std::move(content), special});
  return *this;
}

std::int64_t Document::id(const std::string& piece) const {
  for (const auto& [p, id] : vocab_) {
    if (p == piece) return id;
  }
  throw std::runtime_error("no piece " + piece);
}

std::string Document::json() const {
  nlohmann::ordered_json doc;
  doc["version"] = "1.0";
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (const auto& [piece, id] : vocab_) vocab[piece] = id;
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < merges_.size(); ++i) {
    // Both spellings of a merge occur in real documents; alternate them.
    if (i % 2 == 0) {
      merges.push_back(merges_[i].first + " " + merges_[i].second);
    } else {
      merges.push_back({merges_[i].first, merges_[i].second});
    }
  }
  doc["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
  if (!added_.empty()) {
    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    for (const auto& a : added_) {
      nlohmann::ordered_json t = {{"id", a.id}, {"content", a.content}, {"normalized", false}};
      if (a.special) t["special"] = *a.special;
      added.push_back(t);
    }
    doc["added_tokens"] = added;
  }
  return doc.dump();
}

std::filesystem::path Document::write(const std::filesystem::path& file) const {
  TestSupport::writeFile(file, json());
  return file;
}

std::optional<std::filesystem::path> qwen3TokenizerFile() {
  std::filesystem::path file;
  if (const char* env = std::getenv("LUMORA_QWEN3_TOKENIZER")) {
    file = env;
  } else {
    file = LUMORA_QWEN3_TOKENIZER_DEFAULT;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

bool vocabularyMayBeMissing() {
  const char* value = std::getenv("LUMORA_SKIP_TEST_VOCABULARY");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace TokenizerFixtures
