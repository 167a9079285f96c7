#pragma once
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraInference {

// The text encoder's error: every check of its inputs, weights and caches reports one case.
// `what()` is the case's sentence. Equality is case plus payload.
class LumoraTextEncoderError : public LumoraCore::Error {
 public:
  enum class Kind {
    tokenSequenceTooLong,        // actual, maximum
    attentionKeyCountTooLong,    // actual, maximum
    unsupportedHeadDimension,    // actual, maximum
    tokenOutOfVocabulary,        // index, token
    attentionMaskCountMismatch,  // expected, actual
    positionIDCountMismatch,     // expected, actual
    invalidPositionID,           // index, value
    incompatibleWeight,          // name
    unisvq2RuntimeUnavailable,   // name
    kvCacheCopyUnavailable,      // reason
    emptyTokenSequence,
  };

  static LumoraTextEncoderError tokenSequenceTooLong(std::int64_t actual, std::int64_t maximum);
  static LumoraTextEncoderError attentionKeyCountTooLong(std::int64_t actual, std::int64_t maximum);
  static LumoraTextEncoderError unsupportedHeadDimension(std::int64_t actual, std::int64_t maximum);
  static LumoraTextEncoderError tokenOutOfVocabulary(std::int64_t index, std::int64_t token);
  static LumoraTextEncoderError attentionMaskCountMismatch(std::int64_t expected, std::int64_t actual);
  static LumoraTextEncoderError positionIDCountMismatch(std::int64_t expected, std::int64_t actual);
  static LumoraTextEncoderError invalidPositionID(std::int64_t index, std::int64_t value);
  static LumoraTextEncoderError incompatibleWeight(std::string name);
  static LumoraTextEncoderError unisvq2RuntimeUnavailable(std::string name);
  static LumoraTextEncoderError kvCacheCopyUnavailable(std::string reason);
  static LumoraTextEncoderError emptyTokenSequence();

  Kind kind() const { return kind_; }
  // The two integers in the order the case lists them (0 when the case has fewer).
  std::int64_t first() const { return first_; }
  std::int64_t second() const { return second_; }
  // name or reason.
  const std::string& text() const { return text_; }

  bool operator==(const LumoraTextEncoderError& other) const {
    return kind_ == other.kind_ && first_ == other.first_ && second_ == other.second_ && text_ == other.text_;
  }

 private:
  LumoraTextEncoderError(Kind kind, std::int64_t first, std::int64_t second, std::string text, std::string sentence);

  Kind kind_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::string text_;
};

}  // namespace LumoraInference
