#include "LumoraTokenizer/LumoraNative2PromptEncoder.h"

#include <algorithm>

#include "Platform/Log/Log.h"

namespace LumoraTokenizer {

LumoraNative2PromptEncoderError::LumoraNative2PromptEncoderError(Kind kind, std::string name, std::int64_t expected,
                                                                 std::int64_t actual, std::string message)
    : LumoraCore::Error(std::move(message)), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

LumoraNative2PromptEncoderError LumoraNative2PromptEncoderError::templateTokenCount(std::string name,
                                                                                   std::int64_t expected,
                                                                                   std::int64_t actual) {
  std::string message = "templateTokenCount(name: \"" + name + "\", expected: " + std::to_string(expected) +
                        ", actual: " + std::to_string(actual) + ")";
  return LumoraNative2PromptEncoderError(Kind::templateTokenCount, std::move(name), expected, actual,
                                         std::move(message));
}

LumoraNative2PromptEncoderError LumoraNative2PromptEncoderError::padTokenID(std::int64_t expected,
                                                                           std::int64_t actual) {
  return LumoraNative2PromptEncoderError(
      Kind::padTokenID, {}, expected, actual,
      "padTokenID(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")");
}

LumoraNative2PromptEncoder::LumoraNative2PromptEncoder(const std::filesystem::path& tokenizerURL)
    : tokenizer_(TextBPETokenizer::contentsOf(tokenizerURL, cacheCapacity, defaultPretokenizerPattern,
                                              TextTokenizerNormalization::precomposed)) {
  prefixIDs_ = tokenizer_->encode(systemPrefix);
  suffixIDs_ = tokenizer_->encode(suffix);
  if (static_cast<std::int64_t>(prefixIDs_.size()) != prefixTokenCount) {
    throw LumoraNative2PromptEncoderError::templateTokenCount("prefix", prefixTokenCount,
                                                              static_cast<std::int64_t>(prefixIDs_.size()));
  }
  if (static_cast<std::int64_t>(suffixIDs_.size()) != suffixTokenCount) {
    throw LumoraNative2PromptEncoderError::templateTokenCount("suffix", suffixTokenCount,
                                                              static_cast<std::int64_t>(suffixIDs_.size()));
  }
  const std::int64_t pad = tokenizer_->addedTokenID("<|endoftext|>");
  if (pad != padID) throw LumoraNative2PromptEncoderError::padTokenID(padID, pad);
}

LumoraNative2PromptEncoding LumoraNative2PromptEncoder::encode(std::string_view prompt) const {
  const std::vector<std::int64_t> user = tokenizer_->encode(prompt);
  const auto userCount = static_cast<std::int64_t>(user.size());

  LumoraNative2PromptEncoding encoding;
  encoding.inputIDs.reserve(rowCount);
  encoding.inputIDs = prefixIDs_;
  const std::int64_t keptUser = std::min(userCount, conditioningTokenBudget - prefixTokenCount);
  encoding.inputIDs.insert(encoding.inputIDs.end(), user.begin(), user.begin() + keptUser);
  encoding.attentionMask.assign(encoding.inputIDs.size(), 1);
  encoding.inputIDs.resize(conditioningTokenBudget, padID);
  encoding.attentionMask.resize(conditioningTokenBudget, 0);
  encoding.inputIDs.insert(encoding.inputIDs.end(), suffixIDs_.begin(), suffixIDs_.end());
  encoding.attentionMask.resize(rowCount, 1);

  encoding.positionIDs.reserve(rowCount);
  std::int64_t seen = 0;
  for (std::int64_t m : encoding.attentionMask) {
    seen += m;
    encoding.positionIDs.push_back(std::max<std::int64_t>(seen - 1, 0));
  }
  encoding.conditioningMask.reserve(conditioningRowCount);
  for (std::int64_t row = prefixTokenCount; row < rowCount; ++row) {
    encoding.conditioningMask.push_back(encoding.attentionMask[static_cast<std::size_t>(row)] == 1);
  }
  encoding.userTokenCount = userCount;
  encoding.conditioningTokenBudget = conditioningTokenBudget;
  // Counted as the prompt tokens that were actually dropped: the prefix is never cut.
  const std::int64_t framed = prefixTokenCount + userCount;
  encoding.truncatedTokenCount = std::max<std::int64_t>(0, framed - conditioningTokenBudget);
  if (encoding.truncatedTokenCount > 0) {
    // The log, not standard output: the worker's standard output carries its protocol.
    static const Platform::Log::Logger logger("LumoraTokenizer", "LumoraNative2PromptEncoder");
    logger.notice("[prompt-encoder] WARNING: prompt uses {} tokens; conditioning contract keeps first {}. Tokens "
                  "beyond the budget are dropped.",
                  userCount, conditioningTokenBudget);
  }
  return encoding;
}

}  // namespace LumoraTokenizer
