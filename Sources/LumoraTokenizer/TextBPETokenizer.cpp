#include "LumoraTokenizer/TextBPETokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Platform/Foundation/Text.h"

namespace LumoraTokenizer {

using Kind = TextTokenizerErrorKind;

namespace {

// The document is read with nlohmann's std::map flavour: the vocabulary holds about 150,000 keys,
// which the insertion-ordered flavour would look up linearly.
using Document = nlohmann::json;

std::string typeName(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null: return "null";
    case Document::value_t::object: return "an object";
    case Document::value_t::array: return "an array";
    case Document::value_t::string: return "a string";
    case Document::value_t::boolean: return "a Boolean";
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
    case Document::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

[[noreturn]] void failJSON(std::string description) {
  throw TextTokenizerError::text(Kind::invalidJSON, std::move(description));
}

[[noreturn]] void typeMismatch(const std::string& path, std::string_view expected, const Document& found) {
  failJSON("Expected to decode " + std::string(expected) + " at \"" + path + "\" but found " + typeName(found) +
           " instead.");
}

const Document& requiredKey(const Document& object, const std::string& key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end()) failJSON("No value associated with key \"" + key + "\" at \"" + path + "\".");
  if (it->is_null()) failJSON("Expected a value for key \"" + key + "\" at \"" + path + "\" but found null instead.");
  return *it;
}

std::int64_t integerValue(const Document& value, const std::string& path) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failJSON("Number " + std::to_string(u) + " at \"" + path + "\" does not fit in Int.");
    }
    return static_cast<std::int64_t>(u);
  }
  typeMismatch(path, "an integer", value);
}

struct MergeEntry {
  std::vector<std::string> parts;
  std::string representation;
};

struct AddedTokenDefinition {
  std::int64_t id;
  std::string content;
  bool special;
};

struct FileDefinition {
  std::vector<std::pair<std::string, std::int64_t>> vocab;
  std::vector<MergeEntry> merges;
  std::vector<AddedTokenDefinition> addedTokens;
};

FileDefinition decodeDocument(std::string_view data) {
  Document document;
  try {
    document = Document::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    failJSON(std::string("The given data was not valid JSON. ") + e.what());
  }
  if (!document.is_object()) typeMismatch("", "an object", document);
  FileDefinition definition;

  const Document& model = requiredKey(document, "model", "");
  if (!model.is_object()) typeMismatch("model", "an object", model);
  const Document& vocab = requiredKey(model, "vocab", "model");
  if (!vocab.is_object()) typeMismatch("model.vocab", "an object", vocab);
  definition.vocab.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    definition.vocab.emplace_back(it.key(), integerValue(it.value(), "model.vocab." + it.key()));
  }

  const Document& merges = requiredKey(model, "merges", "model");
  if (!merges.is_array()) typeMismatch("model.merges", "an array", merges);
  definition.merges.reserve(merges.size());
  for (std::size_t i = 0; i < merges.size(); ++i) {
    const Document& element = merges[i];
    const std::string path = "model.merges[" + std::to_string(i) + "]";
    MergeEntry entry;
    // An array of strings first, a single string second; the string attempt's failure is reported.
    if (element.is_array() &&
        std::all_of(element.begin(), element.end(), [](const Document& p) { return p.is_string(); })) {
      for (const auto& part : element) entry.parts.push_back(part.get<std::string>());
      for (std::size_t k = 0; k < entry.parts.size(); ++k) {
        if (k > 0) entry.representation += ' ';
        entry.representation += entry.parts[k];
      }
    } else if (element.is_string()) {
      entry.representation = element.get<std::string>();
      std::size_t start = 0;
      while (true) {
        std::size_t space = entry.representation.find(' ', start);
        if (space == std::string::npos) {
          entry.parts.push_back(entry.representation.substr(start));
          break;
        }
        entry.parts.push_back(entry.representation.substr(start, space - start));
        start = space + 1;
      }
    } else {
      typeMismatch(path, "a string", element);
    }
    definition.merges.push_back(std::move(entry));
  }

  auto added = document.find("added_tokens");
  if (added != document.end() && !added->is_null()) {
    if (!added->is_array()) typeMismatch("added_tokens", "an array", *added);
    for (std::size_t i = 0; i < added->size(); ++i) {
      const Document& token = (*added)[i];
      const std::string path = "added_tokens[" + std::to_string(i) + "]";
      if (!token.is_object()) typeMismatch(path, "an object", token);
      AddedTokenDefinition d{};
      d.id = integerValue(requiredKey(token, "id", path), path + ".id");
      const Document& content = requiredKey(token, "content", path);
      if (!content.is_string()) typeMismatch(path + ".content", "a string", content);
      d.content = content.get<std::string>();
      auto special = token.find("special");
      if (special != token.end() && !special->is_null()) {
        if (!special->is_boolean()) typeMismatch(path + ".special", "a Boolean", *special);
        d.special = special->get<bool>();
      }
      definition.addedTokens.push_back(std::move(d));
    }
  }
  return definition;
}

const icu::Normalizer2& nfdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) throw LumoraCore::Error("ICU NFD normaliser is unavailable");
  return *nfd;
}

std::u32string toU32(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::u32string nfdOf(std::u32string_view codePoints) {
  icu::UnicodeString s;
  for (char32_t c : codePoints) s.append(static_cast<UChar32>(c));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfdNormalizer().normalize(s, status);
  if (U_FAILURE(status)) return std::u32string(codePoints);
  return toU32(out);
}

// A text in decomposed form, cut into pieces that each start at a character with a
// normalisation boundary before it. Canonically equivalent texts have the same decomposed
// pieces, so a search that starts and ends on piece boundaries matches canonical equivalents.
struct DecomposedText {
  std::u32string nfd;
  // For each index of `nfd` that starts a piece (and for its end), the byte offset in the
  // original text; npos elsewhere.
  std::vector<std::size_t> byteOffsetAt;

  explicit DecomposedText(std::string_view utf8) {
    const icu::Normalizer2& normalizer = nfdNormalizer();
    std::u32string points = Platform::Text::decodeUTF8(utf8);
    std::vector<std::size_t> offsets;  // byte offset of each code point, plus the end
    offsets.reserve(points.size() + 1);
    std::size_t offset = 0;
    for (char32_t c : points) {
      offsets.push_back(offset);
      offset += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    offsets.push_back(offset);
    std::size_t start = 0;
    while (start < points.size()) {
      std::size_t end = start + 1;
      while (end < points.size() && !normalizer.hasBoundaryBefore(static_cast<UChar32>(points[end]))) ++end;
      std::u32string_view piece(points.data() + start, end - start);
      bool ascii = piece.size() == 1 && piece[0] < 0x80;
      byteOffsetAt.resize(nfd.size() + 1, std::string::npos);
      byteOffsetAt[nfd.size()] = offsets[start];
      if (ascii) {
        nfd.push_back(piece[0]);
      } else {
        nfd += nfdOf(piece);
      }
      start = end;
    }
    byteOffsetAt.resize(nfd.size() + 1, std::string::npos);
    byteOffsetAt[nfd.size()] = offsets[points.size()];
  }

  bool isBoundary(std::size_t index) const { return byteOffsetAt[index] != std::string::npos; }
};

}  // namespace

struct TextBPETokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

struct TextBPETokenizer::AddedTokenMatcher {
  std::u32string nfd;
  std::int64_t id;
};

std::size_t TextBPETokenizer::IDPairHash::operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
  std::uint64_t a = static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ull;
  std::uint64_t b = static_cast<std::uint64_t>(p.second);
  return static_cast<std::size_t>(a ^ (b + 0x7F4A7C15ull + (a << 6) + (a >> 2)));
}

std::array<std::string, 256> TextBPETokenizer::makeByteSymbols() {
  std::array<std::string, 256> symbols;
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    char32_t c = printable ? static_cast<char32_t>(b) : next++;
    Platform::Text::appendUTF8(symbols[static_cast<std::size_t>(b)], c);
  }
  return symbols;
}

TextBPETokenizer::TextBPETokenizer(std::string_view data, std::int64_t cacheCapacity,
                                   std::string_view pretokenizerPattern, TextTokenizerNormalization normalization)
    : normalization_(normalization), cacheCapacity_(cacheCapacity) {
  if (cacheCapacity < 0) throw TextTokenizerError::invalidCacheCapacity(cacheCapacity);

  FileDefinition definition = decodeDocument(data);

  vocabulary_.reserve(definition.vocab.size());
  tokenPieces_.reserve(definition.vocab.size());
  for (auto& [piece, id] : definition.vocab) {
    // Decoding needs one piece per id.
    if (!tokenPieces_.emplace(id, piece).second) {
      failJSON("Vocabulary id " + std::to_string(id) + " is used by more than one piece (\"" + tokenPieces_[id] +
               "\" and \"" + piece + "\").");
    }
    vocabulary_.emplace(std::move(piece), id);
  }

  mergeRanks_.reserve(definition.merges.size());
  for (std::size_t r = 0; r < definition.merges.size(); ++r) {
    const MergeEntry& merge = definition.merges[r];
    const auto rank = static_cast<std::int64_t>(r);
    if (merge.parts.size() != 2 || merge.parts[0].empty() || merge.parts[1].empty()) {
      throw TextTokenizerError::invalidMerge(rank, merge.representation);
    }
    const std::string& left = merge.parts[0];
    const std::string& right = merge.parts[1];
    auto leftID = vocabulary_.find(left);
    auto rightID = vocabulary_.find(right);
    if (leftID != vocabulary_.end() && rightID != vocabulary_.end() &&
        mergeRanks_.contains({leftID->second, rightID->second})) {
      throw TextTokenizerError::duplicateMerge(left, right);
    }
    if (leftID == vocabulary_.end()) throw TextTokenizerError::text(Kind::missingVocabularyPiece, left);
    if (rightID == vocabulary_.end()) throw TextTokenizerError::text(Kind::missingVocabularyPiece, right);
    auto mergedID = vocabulary_.find(left + right);
    if (mergedID == vocabulary_.end()) throw TextTokenizerError::text(Kind::missingVocabularyPiece, left + right);
    mergeRanks_.emplace(std::make_pair(leftID->second, rightID->second), Merge{rank, mergedID->second});
  }
  // A pair whose parts are not both in the vocabulary can never have been recorded, so the
  // duplicate check by ids above matches the check by texts.

  for (const auto& token : definition.addedTokens) {
    if (token.content.empty() || addedTokenIDs_.contains(token.content)) {
      throw TextTokenizerError::text(Kind::invalidAddedToken, token.content);
    }
    auto inVocabulary = vocabulary_.find(token.content);
    if (inVocabulary != vocabulary_.end() && inVocabulary->second != token.id) {
      throw TextTokenizerError::text(Kind::invalidAddedToken, token.content);
    }
    // Decoding needs one content per added id.
    if (addedTokenContentByID_.contains(token.id)) {
      throw TextTokenizerError::text(Kind::invalidAddedToken, token.content);
    }
    addedTokenIDs_.emplace(token.content, token.id);
    addedTokenContentByID_.emplace(token.id, token.content);
    if (token.special) specialTokenIDs_.emplace(token.content, token.id);
  }

  {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pretokenizerPattern.data(), static_cast<int32_t>(pretokenizerPattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, parseError, status));
    if (U_FAILURE(status) || compiled == nullptr) throw TextTokenizerError::invalidPretokenizerGrammar();
    regex_ = std::make_unique<Regex>(Regex{std::move(compiled)});
  }

  for (const auto& [content, id] : addedTokenIDs_) orderedAddedTokens_.push_back(content);
  std::stable_sort(orderedAddedTokens_.begin(), orderedAddedTokens_.end(),
                   [](const std::string& a, const std::string& b) {
                     if (a.size() != b.size()) return a.size() > b.size();
                     return a < b;
                   });
  for (const auto& content : orderedAddedTokens_) {
    addedTokenMatchers_.push_back(AddedTokenMatcher{DecomposedText(content).nfd, addedTokenIDs_.at(content)});
  }

  byteSymbols_ = makeByteSymbols();
  for (std::size_t b = 0; b < 256; ++b) {
    byteValues_.emplace(byteSymbols_[b], static_cast<std::uint8_t>(b));
    auto id = vocabulary_.find(byteSymbols_[b]);
    if (id != vocabulary_.end()) byteSymbolIDs_[b] = id->second;
  }
}

TextBPETokenizer::~TextBPETokenizer() = default;

std::shared_ptr<TextBPETokenizer> TextBPETokenizer::contentsOf(const std::filesystem::path& file,
                                                               std::int64_t cacheCapacity,
                                                               std::string_view pretokenizerPattern,
                                                               TextTokenizerNormalization normalization) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw TextTokenizerError::text(Kind::unreadableTokenizer, file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TextTokenizerError::text(Kind::unreadableTokenizer, file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw TextTokenizerError::text(Kind::unreadableTokenizer, file.string());
  std::string data = std::move(buffer).str();
  return std::make_shared<TextBPETokenizer>(data, cacheCapacity, pretokenizerPattern, normalization);
}

std::optional<std::int64_t> TextBPETokenizer::mergeRank(const Pair& pair) const {
  auto left = vocabulary_.find(pair.left);
  auto right = vocabulary_.find(pair.right);
  if (left == vocabulary_.end() || right == vocabulary_.end()) return std::nullopt;
  auto it = mergeRanks_.find({left->second, right->second});
  if (it == mergeRanks_.end()) return std::nullopt;
  return it->second.rank;
}

std::vector<std::int64_t> TextBPETokenizer::encode(std::string_view input) const {
  // Texts arrive as bytes here; ill-formed UTF-8 reads as U+FFFD, as everywhere else in the system.
  std::string text = Platform::Text::encodeUTF8(Platform::Text::decodeUTF8(input));
  if (normalization_ == TextTokenizerNormalization::precomposed) text = Platform::Text::nfc(text);

  std::vector<std::int64_t> ids;
  if (addedTokenMatchers_.empty()) {
    encodeOrdinary(text, ids);
    return ids;
  }
  if (text.empty()) return ids;

  DecomposedText decomposed(text);
  std::size_t cursor = 0;  // index into decomposed.nfd, always on a piece boundary
  const std::size_t end = decomposed.nfd.size();
  std::u32string_view haystack(decomposed.nfd);
  // Each token's first occurrence at or after the cursor that starts and ends on piece
  // boundaries (npos: none left). The cursor only moves forward, so a token is searched again
  // only once its known occurrence falls behind the cursor, and then from the cursor on: each
  // token scans the text once in all, however many times tokens occur.
  constexpr std::size_t unknown = std::u32string::npos - 1;
  std::vector<std::size_t> nextStart(addedTokenMatchers_.size(), unknown);
  auto findFrom = [&](const AddedTokenMatcher& matcher, std::size_t from) {
    while (true) {
      const std::size_t at = haystack.find(matcher.nfd, from);
      if (at == std::u32string::npos) return at;
      if (decomposed.isBoundary(at) && decomposed.isBoundary(at + matcher.nfd.size())) return at;
      from = at + 1;
    }
  };
  while (cursor < end) {
    std::size_t bestStart = std::u32string::npos;
    const AddedTokenMatcher* best = nullptr;
    // The earliest start wins; at equal starts the earlier matcher (longer, then ascending).
    for (std::size_t i = 0; i < addedTokenMatchers_.size(); ++i) {
      if (nextStart[i] == unknown || (nextStart[i] != std::u32string::npos && nextStart[i] < cursor)) {
        nextStart[i] = findFrom(addedTokenMatchers_[i], cursor);
      }
      if (nextStart[i] < bestStart) {
        bestStart = nextStart[i];
        best = &addedTokenMatchers_[i];
      }
    }
    const std::size_t cursorByte = decomposed.byteOffsetAt[cursor];
    if (best == nullptr) {
      encodeOrdinary(std::string_view(text).substr(cursorByte), ids);
      break;
    }
    const std::size_t startByte = decomposed.byteOffsetAt[bestStart];
    if (startByte > cursorByte) {
      encodeOrdinary(std::string_view(text).substr(cursorByte, startByte - cursorByte), ids);
    }
    ids.push_back(best->id);
    cursor = bestStart + best->nfd.size();
  }
  return ids;
}

void TextBPETokenizer::encodeOrdinary(std::string_view segment, std::vector<std::int64_t>& out) const {
  if (segment.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, segment.data(), static_cast<int64_t>(segment.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, &utext_close);
  std::unique_ptr<icu::RegexMatcher> matcher(regex_->pattern->matcher(status));
  if (U_FAILURE(status) || matcher == nullptr) throw LumoraCore::Error("ICU regular-expression matcher failed");
  matcher->reset(utext);

  std::size_t position = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    auto start = static_cast<std::size_t>(matcher->start64(status));
    auto stop = static_cast<std::size_t>(matcher->end64(status));
    if (start != position) break;
    std::vector<std::int64_t> word = encodeWord(segment.substr(start, stop - start));
    out.insert(out.end(), word.begin(), word.end());
    position = stop;
  }
  if (U_FAILURE(status)) throw LumoraCore::Error("ICU regular-expression matching failed");
  if (position < segment.size()) {
    throw TextTokenizerError::text(Kind::uncoveredInput, std::string(segment.substr(position)));
  }
}

std::vector<std::int64_t> TextBPETokenizer::encodeWord(std::string_view piece) const {
  if (cacheCapacity_ > 0) {
    std::lock_guard lock(cacheLock_);
    auto hit = cache_.find(piece);
    if (hit != cache_.end()) return hit->second;
  }

  // A symbol is its vocabulary id; a byte whose symbol has no id keeps the byte so the error
  // can name it. Such a symbol never merges: every merge part is a vocabulary piece.
  struct Symbol {
    std::int64_t id;
    int missingByte;  // -1 when `id` is valid
  };
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  for (unsigned char b : piece) {
    const auto& id = byteSymbolIDs_[b];
    symbols.push_back(id ? Symbol{*id, -1} : Symbol{0, b});
  }

  std::vector<Symbol> next;
  while (symbols.size() >= 2) {
    const Merge* best = nullptr;
    std::int64_t bestLeft = 0, bestRight = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (symbols[i].missingByte >= 0 || symbols[i + 1].missingByte >= 0) continue;
      auto it = mergeRanks_.find({symbols[i].id, symbols[i + 1].id});
      if (it != mergeRanks_.end() && (best == nullptr || it->second.rank < best->rank)) {
        best = &it->second;
        bestLeft = symbols[i].id;
        bestRight = symbols[i + 1].id;
      }
    }
    if (best == nullptr) break;
    next.clear();
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i].missingByte < 0 && symbols[i + 1].missingByte < 0 &&
          symbols[i].id == bestLeft && symbols[i + 1].id == bestRight) {
        next.push_back(Symbol{best->merged, -1});
        i += 2;
      } else {
        next.push_back(symbols[i]);
        i += 1;
      }
    }
    symbols.swap(next);
  }

  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    if (symbol.missingByte >= 0) {
      throw TextTokenizerError::text(Kind::missingVocabularyPiece,
                                     byteSymbols_[static_cast<std::size_t>(symbol.missingByte)]);
    }
    ids.push_back(symbol.id);
  }
  storeInCache(piece, ids);
  return ids;
}

void TextBPETokenizer::storeInCache(std::string_view piece, const std::vector<std::int64_t>& ids) const {
  if (cacheCapacity_ < 1) return;
  std::lock_guard lock(cacheLock_);
  if (cache_.find(piece) != cache_.end()) return;
  if (static_cast<std::int64_t>(cache_.size()) >= cacheCapacity_) cache_.erase(cache_.begin());
  cache_.emplace(std::string(piece), ids);
}

std::vector<std::uint8_t> TextBPETokenizer::decodeBytes(const std::vector<std::int64_t>& ids,
                                                        bool skipSpecialTokens) const {
  std::set<std::int64_t> specialIDs;
  for (const auto& [content, id] : specialTokenIDs_) specialIDs.insert(id);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 4);
  for (std::int64_t id : ids) {
    auto added = addedTokenContentByID_.find(id);
    if (added != addedTokenContentByID_.end()) {
      if (skipSpecialTokens && specialIDs.contains(id)) continue;
      bytes.insert(bytes.end(), added->second.begin(), added->second.end());
      continue;
    }
    auto piece = tokenPieces_.find(id);
    if (piece == tokenPieces_.end()) throw TextTokenizerError::invalidTokenID(id);
    std::u32string characters = Platform::Text::decodeUTF8(piece->second);
    for (char32_t c : characters) {
      std::string symbol;
      Platform::Text::appendUTF8(symbol, c);
      auto value = byteValues_.find(symbol);
      if (value == byteValues_.end()) throw TextTokenizerError::text(Kind::missingVocabularyPiece, symbol);
      bytes.push_back(value->second);
    }
  }
  return bytes;
}

std::string TextBPETokenizer::decode(const std::vector<std::int64_t>& ids, bool skipSpecialTokens) const {
  std::vector<std::uint8_t> bytes = decodeBytes(ids, skipSpecialTokens);
  return Platform::Text::encodeUTF8(
      Platform::Text::decodeUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::int64_t TextBPETokenizer::addedTokenID(std::string_view content) const {
  auto it = addedTokenIDs_.find(std::string(content));
  if (it == addedTokenIDs_.end()) throw TextTokenizerError::text(Kind::missingSpecialToken, std::string(content));
  return it->second;
}

std::int64_t TextBPETokenizer::specialTokenID(std::string_view content) const {
  auto it = specialTokenIDs_.find(std::string(content));
  if (it == specialTokenIDs_.end()) throw TextTokenizerError::text(Kind::missingSpecialToken, std::string(content));
  return it->second;
}

std::int64_t TextBPETokenizer::vocabularySize() const {
  if (tokenPieces_.empty() && addedTokenContentByID_.empty()) return 0;
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (const auto& [id, piece] : tokenPieces_) largest = std::max(largest, id);
  if (!addedTokenContentByID_.empty()) largest = std::max(largest, addedTokenContentByID_.rbegin()->first);
  if (largest < 0) return 0;
  return largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
}

std::size_t TextBPETokenizer::cachedWordCount() const {
  std::lock_guard lock(cacheLock_);
  return cache_.size();
}

}  // namespace LumoraTokenizer
