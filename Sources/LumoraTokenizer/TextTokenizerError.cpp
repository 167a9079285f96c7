#include "LumoraTokenizer/TextTokenizerError.h"
#include "Platform/Json/Json.h"

#include <utility>

namespace LumoraTokenizer {

TextTokenizerError::TextTokenizerError(Kind kind, std::string text, std::string secondText, std::int64_t number)
    : LumoraCore::Error(describe(kind, text, secondText, number)),
      kind_(kind),
      text_(std::move(text)),
      secondText_(std::move(secondText)),
      number_(number) {}

std::string TextTokenizerError::describe(Kind kind, const std::string& text, const std::string& secondText,
                                         std::int64_t number) {
  std::string name(Platform::Json::rawValue(kind));
  switch (kind) {
    case Kind::invalidMerge:
      return name + "(index: " + std::to_string(number) + ", representation: \"" + text + "\")";
    case Kind::duplicateMerge:
      return name + "(left: \"" + text + "\", right: \"" + secondText + "\")";
    case Kind::invalidCacheCapacity:
    case Kind::invalidTokenID:
      return name + "(" + std::to_string(number) + ")";
    case Kind::invalidPretokenizerGrammar:
      return name;
    default:
      return name + "(\"" + text + "\")";
  }
}

TextTokenizerError TextTokenizerError::text(Kind kind, std::string text) {
  return TextTokenizerError(kind, std::move(text), {}, 0);
}
TextTokenizerError TextTokenizerError::invalidMerge(std::int64_t index, std::string representation) {
  return TextTokenizerError(Kind::invalidMerge, std::move(representation), {}, index);
}
TextTokenizerError TextTokenizerError::duplicateMerge(std::string left, std::string right) {
  return TextTokenizerError(Kind::duplicateMerge, std::move(left), std::move(right), 0);
}
TextTokenizerError TextTokenizerError::invalidCacheCapacity(std::int64_t capacity) {
  return TextTokenizerError(Kind::invalidCacheCapacity, {}, {}, capacity);
}
TextTokenizerError TextTokenizerError::invalidTokenID(std::int64_t id) {
  return TextTokenizerError(Kind::invalidTokenID, {}, {}, id);
}
TextTokenizerError TextTokenizerError::invalidPretokenizerGrammar() {
  return TextTokenizerError(Kind::invalidPretokenizerGrammar, {}, {}, 0);
}

}  // namespace LumoraTokenizer
