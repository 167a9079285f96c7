#include "SafeTensorsKit/JSONDuplicateKeyValidator.h"

#include <memory>
#include <unordered_set>

#include "Platform/Json/Json.h"
#include "SafeTensorsKit/TextKey.h"

namespace SafeTensorsKit {

namespace {

bool isWhitespace(std::uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D; }

// An open array or object while scanning.
struct Frame {
  bool isObject;
  std::unordered_set<std::string> names;  // keys as text (see textKey)
};

}  // namespace

void JSONDuplicateKeyValidator::malformed() { throw ValidationError(ValidationError::Kind::malformed); }

void JSONDuplicateKeyValidator::skipWhitespace() {
  while (!atEnd() && isWhitespace(current())) ++index_;
}

std::string JSONDuplicateKeyValidator::scanString() {
  if (atEnd() || current() != '"') malformed();
  const std::int64_t start = index_;
  ++index_;
  bool plain = true;  // no escapes and ASCII only: the token's inside is its text
  for (;;) {
    if (atEnd()) malformed();
    std::uint8_t b = current();
    if (b == '"') break;
    if (b == '\\') {
      plain = false;
      if (index_ + 1 >= static_cast<std::int64_t>(bytes_.size())) malformed();
      index_ += 2;
      continue;
    }
    if (b <= 0x1F) malformed();
    if (b >= 0x80) plain = false;
    ++index_;
  }
  ++index_;  // closing quote
  const char* token = reinterpret_cast<const char*>(bytes_.data()) + start;
  const std::size_t length = static_cast<std::size_t>(index_ - start);
  if (plain) return std::string(token + 1, length - 2);
  // Escapes are resolved by the JSON reader itself, so names compare as the reader sees them.
  Platform::Json::Value decoded = Platform::Json::parse(std::string_view(token, length));
  return decoded.get<std::string>();
}

void JSONDuplicateKeyValidator::scanScalar() {
  const std::int64_t start = index_;
  while (!atEnd()) {
    std::uint8_t b = current();
    if (isWhitespace(b) || b == ',' || b == ']' || b == '}') break;
    ++index_;
  }
  if (index_ == start) malformed();
}

void JSONDuplicateKeyValidator::parseValue(const std::vector<std::string>& path) {
  std::vector<std::string> currentPath = path;
  std::vector<Frame> stack;
  std::unordered_set<std::string> recorded;

  // Reads a member name at the current position, records a repeat, consumes the colon and
  // extends the path for the member's value.
  auto readMemberName = [&](Frame& frame) {
    if (atEnd() || current() != '"') malformed();
    std::string name = scanString();
    if (!frame.names.insert(textKey(name)).second && currentPath.size() <= duplicateDepth_) {
      duplicates_.push_back(Duplicate{currentPath, name});
    }
    if (recording_ && currentPath == recordPath_ && recorded.insert(name).second) recordedNames_.push_back(name);
    skipWhitespace();
    if (atEnd() || current() != ':') malformed();
    ++index_;
    currentPath.push_back(std::move(name));
  };

  for (;;) {
    // A value starts here.
    skipWhitespace();
    if (atEnd()) malformed();
    std::uint8_t c = current();
    if (c == '"') {
      scanString();
    } else if (c == '[') {
      ++index_;
      skipWhitespace();
      if (!atEnd() && current() == ']') {
        ++index_;
      } else {
        stack.push_back(Frame{false, {}});
        continue;
      }
    } else if (c == '{') {
      ++index_;
      skipWhitespace();
      if (!atEnd() && current() == '}') {
        ++index_;
      } else {
        stack.push_back(Frame{true, {}});
        readMemberName(stack.back());
        continue;
      }
    } else {
      scanScalar();
    }

    // A value is complete: close every container it completes, or move to the next element.
    for (;;) {
      if (stack.empty()) return;
      Frame& frame = stack.back();
      if (frame.isObject) currentPath.pop_back();
      skipWhitespace();
      if (atEnd()) malformed();
      std::uint8_t b = current();
      if (b == ',') {
        ++index_;
        if (frame.isObject) {
          skipWhitespace();
          readMemberName(frame);
        }
        break;
      }
      if (b == (frame.isObject ? '}' : ']')) {
        ++index_;
        stack.pop_back();
        continue;
      }
      malformed();
    }
  }
}

}  // namespace SafeTensorsKit
