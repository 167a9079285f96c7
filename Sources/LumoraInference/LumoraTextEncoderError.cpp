#include "LumoraInference/LumoraTextEncoderError.h"

namespace LumoraInference {

namespace {
std::string decimal(std::int64_t value) { return std::to_string(value); }
}  // namespace

LumoraTextEncoderError::LumoraTextEncoderError(Kind kind, std::int64_t first, std::int64_t second, std::string text,
                                               std::string sentence)
    : LumoraCore::Error(std::move(sentence)), kind_(kind), first_(first), second_(second), text_(std::move(text)) {}

LumoraTextEncoderError LumoraTextEncoderError::tokenSequenceTooLong(std::int64_t actual, std::int64_t maximum) {
  return {Kind::tokenSequenceTooLong, actual, maximum, {},
          "The text encoder needs " + decimal(actual) + " tokens, over its " + decimal(maximum) + "-token ceiling."};
}

LumoraTextEncoderError LumoraTextEncoderError::attentionKeyCountTooLong(std::int64_t actual, std::int64_t maximum) {
  return {Kind::attentionKeyCountTooLong, actual, maximum, {},
          "Cached causal attention was asked to score " + decimal(actual) + " keys; the kernel scores at most " +
              decimal(maximum) + "."};
}

LumoraTextEncoderError LumoraTextEncoderError::unsupportedHeadDimension(std::int64_t actual, std::int64_t maximum) {
  return {Kind::unsupportedHeadDimension, actual, maximum, {},
          "The text encoder needs head dimension " + decimal(actual) + "; the attention kernel accepts at most " +
              decimal(maximum) + "."};
}

LumoraTextEncoderError LumoraTextEncoderError::tokenOutOfVocabulary(std::int64_t index, std::int64_t token) {
  return {Kind::tokenOutOfVocabulary, index, token, {},
          "Token " + decimal(token) + " at index " + decimal(index) + " is outside the model vocabulary."};
}

LumoraTextEncoderError LumoraTextEncoderError::attentionMaskCountMismatch(std::int64_t expected, std::int64_t actual) {
  return {Kind::attentionMaskCountMismatch, expected, actual, {},
          "The attention mask has " + decimal(actual) + " entries for " + decimal(expected) + " tokens."};
}

LumoraTextEncoderError LumoraTextEncoderError::positionIDCountMismatch(std::int64_t expected, std::int64_t actual) {
  return {Kind::positionIDCountMismatch, expected, actual, {},
          "The position IDs have " + decimal(actual) + " entries for " + decimal(expected) + " tokens."};
}

LumoraTextEncoderError LumoraTextEncoderError::invalidPositionID(std::int64_t index, std::int64_t value) {
  return {Kind::invalidPositionID, index, value, {},
          "Position ID " + decimal(value) + " at index " + decimal(index) + " is invalid."};
}

LumoraTextEncoderError LumoraTextEncoderError::incompatibleWeight(std::string name) {
  std::string sentence = "Weight " + name + " is incompatible with the text profile.";
  return {Kind::incompatibleWeight, 0, 0, std::move(name), std::move(sentence)};
}

LumoraTextEncoderError LumoraTextEncoderError::unisvq2RuntimeUnavailable(std::string name) {
  std::string sentence = "UniSVQ2 weight " + name + " cannot run on this device.";
  return {Kind::unisvq2RuntimeUnavailable, 0, 0, std::move(name), std::move(sentence)};
}

LumoraTextEncoderError LumoraTextEncoderError::kvCacheCopyUnavailable(std::string reason) {
  std::string sentence = "The cached attention rows could not be copied (" + reason + ").";
  return {Kind::kvCacheCopyUnavailable, 0, 0, std::move(reason), std::move(sentence)};
}

LumoraTextEncoderError LumoraTextEncoderError::emptyTokenSequence() {
  return {Kind::emptyTokenSequence, 0, 0, {}, "The token sequence is empty."};
}

}  // namespace LumoraInference
