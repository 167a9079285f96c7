#pragma once
// Frames a prompt as one user turn and pads it to a row count of the caller's choosing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraTokenizer/TextBPETokenizer.h"

namespace LumoraTokenizer {

struct LumoraPromptEncoding {
  std::vector<std::int64_t> inputIDs;                    // kept ids, then padTokenID
  std::vector<std::int64_t> attentionMask;               // 1 for kept ids, 0 for pads
  std::vector<std::int64_t> positionIDs;                 // 0, 1, 2, ...
  std::vector<std::vector<std::int64_t>> textPositionIDs;  // row j: [j, j, j]
  std::vector<std::vector<std::int64_t>> fluxTextIDs;      // row j: [0, 0, 0, j]
  std::int64_t unpaddedCount = 0;
  bool operator==(const LumoraPromptEncoding&) const = default;
};

class LumoraPromptEncoder {
 public:
  static constexpr std::int64_t defaultMaxLength = 1024;

  // `tokenizer` must not be null. Fails with TextTokenizerError missingSpecialToken for the first
  // of "<|endoftext|>", "<|im_end|>", "<|im_start|>" that is not a special token.
  explicit LumoraPromptEncoder(std::shared_ptr<const TextBPETokenizer> tokenizer);

  // "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n", not normalised.
  static std::string render(std::string_view prompt);
  static std::vector<std::uint8_t> renderedBytes(std::string_view prompt);

  // `maxLength` is a row count of 0 or more. Fails only with the tokenizer's errors.
  LumoraPromptEncoding encode(std::string_view prompt, std::int64_t maxLength = defaultMaxLength) const;

  const std::shared_ptr<const TextBPETokenizer>& tokenizer() const { return tokenizer_; }
  std::int64_t padTokenID() const { return padTokenID_; }
  std::int64_t endTokenID() const { return endTokenID_; }

 private:
  std::shared_ptr<const TextBPETokenizer> tokenizer_;
  std::int64_t padTokenID_;
  std::int64_t endTokenID_;
};

}  // namespace LumoraTokenizer
