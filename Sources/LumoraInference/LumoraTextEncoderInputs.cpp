#include <limits>

#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextEncoderError.h"

namespace LumoraInference {

LumoraTextPreparedInputs LumoraTextEncoder::preparedInputs(std::span<const std::int64_t> tokenIDs,
                                                           const std::optional<std::vector<std::int64_t>>& attentionMask,
                                                           const std::optional<std::vector<std::int64_t>>& positionIDs,
                                                           std::int64_t positionOffset) const {
  const auto n = static_cast<std::int64_t>(tokenIDs.size());
  if (n == 0) throw LumoraTextEncoderError::emptyTokenSequence();
  std::int64_t needed = 0;
  if (__builtin_add_overflow(positionOffset, n, &needed) || needed > maximumTokenCount_) {
    throw LumoraTextEncoderError::tokenSequenceTooLong(needed, maximumTokenCount_);
  }

  LumoraTextPreparedInputs prepared;
  prepared.tokenCount = n;
  prepared.positionOffset = positionOffset;
  prepared.tokenWords.reserve(tokenIDs.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t token = tokenIDs[static_cast<std::size_t>(i)];
    if (token < 0 || token >= profile_.vocabularySize) throw LumoraTextEncoderError::tokenOutOfVocabulary(i, token);
    prepared.tokenWords.push_back(static_cast<std::uint32_t>(token));
  }

  if (!attentionMask) {
    prepared.maskWords.assign(tokenIDs.size(), 1);
  } else {
    if (static_cast<std::int64_t>(attentionMask->size()) != n) {
      throw LumoraTextEncoderError::attentionMaskCountMismatch(n, static_cast<std::int64_t>(attentionMask->size()));
    }
    for (auto entry : *attentionMask) prepared.maskWords.push_back(entry != 0 ? 1u : 0u);
  }

  if (positionIDs) {
    if (static_cast<std::int64_t>(positionIDs->size()) != n) {
      throw LumoraTextEncoderError::positionIDCountMismatch(n, static_cast<std::int64_t>(positionIDs->size()));
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t value = (*positionIDs)[static_cast<std::size_t>(i)];
      // Read as unsigned 64-bit, so a negative value is out of range too.
      if (static_cast<std::uint64_t>(value) > std::numeric_limits<std::uint32_t>::max()) {
        throw LumoraTextEncoderError::invalidPositionID(i, value);
      }
      prepared.positionWords.push_back(static_cast<std::uint32_t>(value));
    }
  } else {
    // Bounded by the token ceiling checked above, so these fit in 32 bits for any real ceiling.
    for (std::int64_t i = 0; i < n; ++i) prepared.positionWords.push_back(static_cast<std::uint32_t>(positionOffset + i));
  }
  return prepared;
}

}  // namespace LumoraInference
