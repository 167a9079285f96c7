#include "LumoraInference/TextSequenceCompaction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace LumoraInference {

TextSequenceCompactionError::TextSequenceCompactionError(Kind kind, std::int64_t first, std::int64_t second,
                                                         std::string sentence)
    : LumoraCore::Error(std::move(sentence)), kind_(kind), first_(first), second_(second) {}

TextSequenceCompactionError TextSequenceCompactionError::attentionMaskCountMismatch(std::int64_t expected,
                                                                                    std::int64_t actual) {
  std::string sentence = "The attention mask has ";
  sentence += std::to_string(actual);
  sentence += " entries for ";
  sentence += std::to_string(expected);
  sentence += " tokens.";
  return {Kind::attentionMaskCountMismatch, expected, actual, std::move(sentence)};
}

TextSequenceCompactionError TextSequenceCompactionError::rowDataCountMismatch(std::int64_t expected,
                                                                              std::int64_t actual) {
  std::string sentence = "The hidden rows hold ";
  sentence += std::to_string(actual);
  sentence += " values; the sequence needs ";
  sentence += std::to_string(expected);
  sentence += ".";
  return {Kind::rowDataCountMismatch, expected, actual, std::move(sentence)};
}

TextSequenceCompactionError TextSequenceCompactionError::nonFiniteValue(std::int64_t index) {
  std::string sentence = "The hidden rows hold a non-finite value at index ";
  sentence += std::to_string(index);
  sentence += ".";
  return {Kind::nonFiniteValue, index, 0, std::move(sentence)};
}

TextSequenceCompactionError TextSequenceCompactionError::emptySequence() {
  return {Kind::emptySequence, 0, 0, "The sequence has no tokens or no hidden values."};
}

TextSequenceCompactionError TextSequenceCompactionError::invalidShape() {
  return {Kind::invalidShape, 0, 0, "The sequence's token count times its hidden size overflows."};
}

TextSequenceCompactionError TextSequenceCompactionError::allRowsInvalid() {
  return {Kind::allRowsInvalid, 0, 0, "The attention mask keeps no row of the sequence."};
}

TextSequenceCompaction::TextSequenceCompaction(std::span<const float> fullRows, std::int64_t tokens,
                                               std::int64_t hidden, std::span<const std::int64_t> attentionMask) {
  if (tokens < 1 || hidden < 1) throw TextSequenceCompactionError::emptySequence();
  if (static_cast<std::int64_t>(attentionMask.size()) != tokens) {
    throw TextSequenceCompactionError::attentionMaskCountMismatch(tokens, static_cast<std::int64_t>(attentionMask.size()));
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(tokens, hidden, &total)) throw TextSequenceCompactionError::invalidShape();
  if (static_cast<std::int64_t>(fullRows.size()) != total) {
    throw TextSequenceCompactionError::rowDataCountMismatch(total, static_cast<std::int64_t>(fullRows.size()));
  }
  for (std::size_t i = 0; i < fullRows.size(); ++i) {
    if (!std::isfinite(fullRows[i])) throw TextSequenceCompactionError::nonFiniteValue(static_cast<std::int64_t>(i));
  }
  for (std::int64_t t = 0; t < tokens; ++t) {
    if (attentionMask[static_cast<std::size_t>(t)] == 1) originalIndex.push_back(t);
  }
  if (originalIndex.empty()) throw TextSequenceCompactionError::allRowsInvalid();
  rows.reserve(originalIndex.size() * static_cast<std::size_t>(hidden));
  for (auto t : originalIndex) {
    const auto from = fullRows.begin() + t * hidden;
    rows.insert(rows.end(), from, from + hidden);
  }
  tokenCount = tokens;
  hiddenSize = hidden;
}

std::vector<float> TextSequenceCompaction::expandedRows() const {
  std::vector<float> expanded(static_cast<std::size_t>(tokenCount * hiddenSize), 0.0f);
  for (std::size_t i = 0; i < originalIndex.size(); ++i) {
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(i) * hiddenSize,
              rows.begin() + static_cast<std::ptrdiff_t>(i + 1) * hiddenSize,
              expanded.begin() + originalIndex[i] * hiddenSize);
  }
  return expanded;
}

}  // namespace LumoraInference
