#pragma once
// Removes the masked-out rows from a host copy of a sequence's hidden states (one row of
// hiddenSize floats per token), remembering where each kept row came from, and expands the
// kept rows back to the full length with zero rows in the removed places. Plain CPU memory;
// a value type.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"

namespace LumoraInference {

class TextSequenceCompactionError : public LumoraCore::Error {
 public:
  enum class Kind {
    attentionMaskCountMismatch,  // expected, actual
    rowDataCountMismatch,        // expected, actual
    nonFiniteValue,              // index
    emptySequence,
    invalidShape,
    allRowsInvalid,
  };
  static TextSequenceCompactionError attentionMaskCountMismatch(std::int64_t expected, std::int64_t actual);
  static TextSequenceCompactionError rowDataCountMismatch(std::int64_t expected, std::int64_t actual);
  static TextSequenceCompactionError nonFiniteValue(std::int64_t index);
  static TextSequenceCompactionError emptySequence();
  static TextSequenceCompactionError invalidShape();
  static TextSequenceCompactionError allRowsInvalid();

  Kind kind() const { return kind_; }
  std::int64_t first() const { return first_; }
  std::int64_t second() const { return second_; }
  bool operator==(const TextSequenceCompactionError& other) const {
    return kind_ == other.kind_ && first_ == other.first_ && second_ == other.second_;
  }

 private:
  TextSequenceCompactionError(Kind kind, std::int64_t first, std::int64_t second, std::string sentence);
  Kind kind_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

struct TextSequenceCompaction {
  std::vector<float> rows;                  // kept count x hiddenSize values, row-major
  std::vector<std::int64_t> originalIndex;  // each kept row's position in the full sequence, ascending
  std::int64_t tokenCount = 0;              // the full sequence's length
  std::int64_t hiddenSize = 0;

  // Keeps the rows whose mask entry is exactly 1. Checks, in this order: tokenCount and
  // hiddenSize at least 1, the mask's length, the product's overflow, the row data's length,
  // every value finite (masked rows included), at least one kept row. Throws
  // TextSequenceCompactionError.
  TextSequenceCompaction(std::span<const float> fullRows, std::int64_t tokenCount, std::int64_t hiddenSize,
                         std::span<const std::int64_t> attentionMask);

  std::int64_t keptCount() const { return static_cast<std::int64_t>(originalIndex.size()); }
  // tokenCount x hiddenSize values: the kept rows in their places, zeros elsewhere.
  std::vector<float> expandedRows() const;

  bool operator==(const TextSequenceCompaction&) const = default;
};

}  // namespace LumoraInference
