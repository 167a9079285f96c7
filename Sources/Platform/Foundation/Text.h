#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text operations with the system's meaning of white space and equality. Texts are UTF-8.
namespace Platform::Text {

// True for the Unicode white-space and newline characters (White_Space property,
// which includes U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhitespaceOrNewline(char32_t c);

// The text without its leading and trailing white-space and newline characters.
std::string trimmed(std::string_view text);

// Empty after trimming.
bool isBlank(std::string_view text);

// Ordinary text equality: canonically equivalent texts are equal (compares NFC forms).
bool equal(std::string_view a, std::string_view b);

// `equal` for optional texts: two absent texts are equal, an absent one equals no present one.
bool equalOptional(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A hash consistent with `equal` (hashes the NFC form).
std::size_t hash(std::string_view text);

// The NFC form of the text; invalid UTF-8 sequences become U+FFFD.
std::string nfc(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The text in lower case by the root locale's full case mapping.
std::string lowercased(std::string_view text);

// Equal only when the UTF-8 bytes are identical (no normalisation).
inline bool exactTextMatch(std::string_view a, std::string_view b) { return a == b; }

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::u32string decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view text);
// Appends one code point's UTF-8 form.
void appendUTF8(std::string& out, char32_t c);

}  // namespace Platform::Text
