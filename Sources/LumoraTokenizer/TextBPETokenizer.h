#pragma once
// Byte-level BPE over a `tokenizer.json` document: prompt text to token ids and back.
//
// A tokenizer is complete once constructed: every table is checked and immutable, and only the
// word cache changes afterwards (under its own lock), so one instance may be shared by any number
// of threads. Hold it in a std::shared_ptr; it cannot be copied.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LumoraTokenizer/TextTokenizerError.h"

namespace LumoraTokenizer {

enum class TextTokenizerNormalization {
  none,         // the text is encoded unchanged
  precomposed,  // the text is first converted to Normalization Form C
};

// The pre-tokenizer pattern of the language-model text encoders (ICU syntax).
inline constexpr std::string_view defaultPretokenizerPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?+\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]++[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

class TextBPETokenizer {
 public:
  struct Pair {
    std::string left;
    std::string right;
    bool operator==(const Pair&) const = default;
  };

  // Builds the tables from the document's bytes. Fails with invalidCacheCapacity, invalidJSON,
  // invalidMerge, duplicateMerge, missingVocabularyPiece, invalidAddedToken or
  // invalidPretokenizerGrammar, in that order of checking. A capacity of 0 disables the cache.
  TextBPETokenizer(std::string_view data, std::int64_t cacheCapacity,
                   std::string_view pretokenizerPattern = defaultPretokenizerPattern,
                   TextTokenizerNormalization normalization = TextTokenizerNormalization::none);
  ~TextBPETokenizer();
  TextBPETokenizer(const TextBPETokenizer&) = delete;
  TextBPETokenizer& operator=(const TextBPETokenizer&) = delete;

  // Reads the file whole, then as the data constructor; an unreadable file is
  // unreadableTokenizer carrying the path.
  static std::shared_ptr<TextBPETokenizer> contentsOf(
      const std::filesystem::path& file, std::int64_t cacheCapacity,
      std::string_view pretokenizerPattern = defaultPretokenizerPattern,
      TextTokenizerNormalization normalization = TextTokenizerNormalization::none);

  // Token ids of the text. Invalid UTF-8 in `text` reads as U+FFFD. Fails with uncoveredInput
  // or missingVocabularyPiece; nothing partial is returned.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The bytes of the ids; special added tokens are dropped when `skipSpecialTokens`.
  std::vector<std::uint8_t> decodeBytes(const std::vector<std::int64_t>& ids, bool skipSpecialTokens) const;
  // The bytes as UTF-8 text, each ill-formed subpart replaced with U+FFFD.
  std::string decode(const std::vector<std::int64_t>& ids, bool skipSpecialTokens) const;

  // The id of any added token (special or not); missingSpecialToken otherwise.
  std::int64_t addedTokenID(std::string_view content) const;
  // The id of an added token marked special; missingSpecialToken otherwise.
  std::int64_t specialTokenID(std::string_view content) const;

  // One more than the largest id of the vocabulary and the added tokens; 0 when both are empty.
  std::int64_t vocabularySize() const;
  std::size_t cachedWordCount() const;

  // The tables, readable by the prompt encoders.
  const std::unordered_map<std::string, std::int64_t>& vocabulary() const { return vocabulary_; }
  const std::unordered_map<std::int64_t, std::string>& tokenPieces() const { return tokenPieces_; }
  std::optional<std::int64_t> mergeRank(const Pair& pair) const;
  std::size_t mergeCount() const { return mergeRanks_.size(); }
  const std::map<std::string, std::int64_t>& addedTokenIDs() const { return addedTokenIDs_; }
  const std::map<std::int64_t, std::string>& addedTokenContentByID() const { return addedTokenContentByID_; }
  const std::map<std::string, std::int64_t>& specialTokenIDs() const { return specialTokenIDs_; }
  // Added-token contents in matching order: more UTF-8 bytes first, then ascending.
  const std::vector<std::string>& orderedAddedTokens() const { return orderedAddedTokens_; }
  const std::array<std::string, 256>& byteSymbols() const { return byteSymbols_; }
  const std::unordered_map<std::string, std::uint8_t>& byteValues() const { return byteValues_; }
  TextTokenizerNormalization normalization() const { return normalization_; }
  std::int64_t cacheCapacity() const { return cacheCapacity_; }

  // The byte-level alphabet: printable bytes map to themselves, the other 68 bytes in increasing
  // order to U+0100 ... U+0143.
  static std::array<std::string, 256> makeByteSymbols();

 private:
  struct IDPairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept;
  };
  struct Merge {
    std::int64_t rank;
    std::int64_t merged;
  };
  struct AddedTokenMatcher;  // canonical-equivalence search data of one added token
  struct Regex;              // the compiled ICU pattern

  void encodeOrdinary(std::string_view segment, std::vector<std::int64_t>& out) const;
  std::vector<std::int64_t> encodeWord(std::string_view piece) const;
  void storeInCache(std::string_view piece, const std::vector<std::int64_t>& ids) const;

  std::unordered_map<std::string, std::int64_t> vocabulary_;
  std::unordered_map<std::int64_t, std::string> tokenPieces_;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, Merge, IDPairHash> mergeRanks_;
  std::map<std::string, std::int64_t> addedTokenIDs_;
  std::map<std::int64_t, std::string> addedTokenContentByID_;
  std::map<std::string, std::int64_t> specialTokenIDs_;
  std::vector<std::string> orderedAddedTokens_;
  std::vector<AddedTokenMatcher> addedTokenMatchers_;  // parallel to orderedAddedTokens_
  std::array<std::string, 256> byteSymbols_;
  std::array<std::optional<std::int64_t>, 256> byteSymbolIDs_;
  std::unordered_map<std::string, std::uint8_t> byteValues_;
  std::unique_ptr<Regex> regex_;
  TextTokenizerNormalization normalization_;
  std::int64_t cacheCapacity_;

  mutable std::mutex cacheLock_;
  // Ordered, because a full cache gives up its smallest key.
  mutable std::map<std::string, std::vector<std::int64_t>, std::less<>> cache_;
};

}  // namespace LumoraTokenizer
