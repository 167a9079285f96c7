#pragma once
// The tokenizer's failures. They carry facts, not sentences: callers wrap them in their own
// errors or show them as they are. `what()` is a short technical text naming case and payload.
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraTokenizer {

enum class TextTokenizerErrorKind {
  unreadableTokenizer,
  invalidJSON,
  invalidMerge,
  duplicateMerge,
  missingVocabularyPiece,
  invalidAddedToken,
  missingSpecialToken,
  invalidCacheCapacity,
  uncoveredInput,
  invalidTokenID,
  invalidPretokenizerGrammar
};
LUMORA_RAW_ENUM(TextTokenizerErrorKind, {TextTokenizerErrorKind::unreadableTokenizer, "unreadableTokenizer"},
                {TextTokenizerErrorKind::invalidJSON, "invalidJSON"},
                {TextTokenizerErrorKind::invalidMerge, "invalidMerge"},
                {TextTokenizerErrorKind::duplicateMerge, "duplicateMerge"},
                {TextTokenizerErrorKind::missingVocabularyPiece, "missingVocabularyPiece"},
                {TextTokenizerErrorKind::invalidAddedToken, "invalidAddedToken"},
                {TextTokenizerErrorKind::missingSpecialToken, "missingSpecialToken"},
                {TextTokenizerErrorKind::invalidCacheCapacity, "invalidCacheCapacity"},
                {TextTokenizerErrorKind::uncoveredInput, "uncoveredInput"},
                {TextTokenizerErrorKind::invalidTokenID, "invalidTokenID"},
                {TextTokenizerErrorKind::invalidPretokenizerGrammar, "invalidPretokenizerGrammar"})

class TextTokenizerError : public LumoraCore::Error {
 public:
  using Kind = TextTokenizerErrorKind;

  // Cases whose payload is one text: unreadableTokenizer (path), invalidJSON (description),
  // missingVocabularyPiece, invalidAddedToken, missingSpecialToken (content), uncoveredInput.
  static TextTokenizerError text(Kind kind, std::string text);
  static TextTokenizerError invalidMerge(std::int64_t index, std::string representation);
  static TextTokenizerError duplicateMerge(std::string left, std::string right);
  static TextTokenizerError invalidCacheCapacity(std::int64_t capacity);
  static TextTokenizerError invalidTokenID(std::int64_t id);
  static TextTokenizerError invalidPretokenizerGrammar();

  Kind kind() const { return kind_; }
  // The text payload (for duplicateMerge: the left part; for invalidMerge: the representation).
  const std::string& textPayload() const { return text_; }
  // duplicateMerge's right part.
  const std::string& secondTextPayload() const { return secondText_; }
  // invalidMerge's index, invalidCacheCapacity's capacity, invalidTokenID's id.
  std::int64_t numberPayload() const { return number_; }

  bool operator==(const TextTokenizerError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && secondText_ == other.secondText_ &&
           number_ == other.number_;
  }

 private:
  TextTokenizerError(Kind kind, std::string text, std::string secondText, std::int64_t number);
  static std::string describe(Kind kind, const std::string& text, const std::string& secondText,
                              std::int64_t number);

  Kind kind_;
  std::string text_;
  std::string secondText_;
  std::int64_t number_ = 0;
};

}  // namespace LumoraTokenizer
