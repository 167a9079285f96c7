#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"

namespace SafeTensorsKit {

// One forward pass over raw JSON text that records member names repeated inside one object;
// JSON readers silently keep one of the values, so callers decide which repeats are errors.
// It checks structure only as far as it needs to find names: scalars are left to the reader.
// Nesting depth costs heap, not stack, so hostile input cannot exhaust the stack.
class JSONDuplicateKeyValidator {
 public:
  struct Duplicate {
    // Member names from the top-level value to the object holding the repeat; empty for the top level.
    std::vector<std::string> path;
    // The repeated name, escapes decoded.
    std::string key;
    bool operator==(const Duplicate&) const = default;
  };

  // The scan's own failure; `what()` is "malformed". A member name the JSON reader cannot
  // decode throws the reader's `Platform::Json::DecodingError` instead.
  class ValidationError : public LumoraCore::Error {
   public:
    enum class Kind { malformed };
    explicit ValidationError(Kind kind) : LumoraCore::Error("malformed"), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const ValidationError& other) const { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  // `bytes` must outlive the validator.
  explicit JSONDuplicateKeyValidator(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Consumes exactly one JSON value from `index()` (leading whitespace skipped), recording every
  // repeated member name, and leaves `index()` just after the value.
  void parseValue(const std::vector<std::string>& path = {});
  // Skips space, tab, line feed and carriage return.
  void skipWhitespace();
  bool atEnd() const { return index_ >= static_cast<std::int64_t>(bytes_.size()); }

  // Also collect, in order of first appearance, the member names of every object found at
  // exactly `path` (the top-level object for an empty path). JSON readers do not keep member
  // order, and callers report the first bad member in document order.
  void recordMemberNames(std::vector<std::string> path) {
    recording_ = true;
    recordPath_ = std::move(path);
  }
  const std::vector<std::string>& recordedMemberNames() const { return recordedNames_; }

  // Records repeats only in objects at most `depth` member names below the top level (0: the
  // top-level object alone). Each record copies its path, so an unlimited scan of a deeply
  // nested header repeating one name costs memory quadratic in its size; callers that look at
  // shallow repeats only set this and keep the scan linear.
  void recordDuplicatesUpToDepth(std::size_t depth) { duplicateDepth_ = depth; }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::int64_t index() const { return index_; }
  const std::vector<Duplicate>& duplicates() const { return duplicates_; }

 private:
  std::uint8_t current() const { return bytes_[static_cast<std::size_t>(index_)]; }
  [[noreturn]] static void malformed();
  std::string scanString();
  void scanScalar();

  std::span<const std::uint8_t> bytes_;
  std::int64_t index_ = 0;
  std::vector<Duplicate> duplicates_;
  std::size_t duplicateDepth_ = std::numeric_limits<std::size_t>::max();
  bool recording_ = false;
  std::vector<std::string> recordPath_;
  std::vector<std::string> recordedNames_;
};

}  // namespace SafeTensorsKit
