#include "Platform/Foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Platform::Text {

std::u32string decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Replace the maximal subpart: the lead byte plus every continuation byte that was valid.
    std::size_t k = 1;
    bool ok = true;
    for (; k < length; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char c = s[i + k];
      unsigned char min = (k == 1) ? lo : 0x80;
      unsigned char max = (k == 1) ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    appendUTF8(out, 0xFFFD);
  }
}

std::string encodeUTF8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUTF8(out, c);
  return out;
}

bool isWhitespaceOrNewline(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string trimmed(std::string_view text) {
  std::u32string decoded = decodeUTF8(text);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && isWhitespaceOrNewline(decoded[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(decoded[end - 1])) --end;
  if (begin == 0 && end == decoded.size()) {
    // Nothing to remove: keep the original bytes exactly.
    return std::string(text);
  }
  return encodeUTF8(std::u32string_view(decoded).substr(begin, end - begin));
}

bool isBlank(std::string_view text) {
  for (char32_t c : decodeUTF8(text)) {
    if (!isWhitespaceOrNewline(c)) return false;
  }
  return true;
}

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer is unavailable");
  // Decode ourselves first so invalid bytes become U+FFFD the same way everywhere.
  std::string clean = encodeUTF8(decodeUTF8(text));
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(clean);
  icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalisation failed");
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

std::size_t characterCount(std::string_view text) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(encodeUTF8(decodeUTF8(text)));
  if (source.isEmpty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator is unavailable");
  clusters->setText(source);
  std::size_t count = 0;
  for (std::int32_t at = clusters->next(); at != icu::BreakIterator::DONE; at = clusters->next()) ++count;
  return count;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(encodeUTF8(decodeUTF8(text)));
  source.toLower(icu::Locale::getRoot());
  std::string out;
  source.toUTF8String(out);
  return out;
}

bool equalOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || equal(*a, *b);
}

std::size_t hash(std::string_view text) { return std::hash<std::string>{}(nfc(text)); }

}  // namespace Platform::Text
