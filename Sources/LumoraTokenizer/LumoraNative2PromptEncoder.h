#pragma once
// Frames a prompt for the native text conditioning: a fixed 546-row sequence of a system turn
// (34 rows), the prompt and pads (507 rows), and the opening of the assistant turn (5 rows).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraTokenizer/TextBPETokenizer.h"

namespace LumoraTokenizer {

// The framing texts do not fit the tokenizer. Facts only; callers build the sentence.
class LumoraNative2PromptEncoderError : public LumoraCore::Error {
 public:
  enum class Kind { templateTokenCount, padTokenID };

  static LumoraNative2PromptEncoderError templateTokenCount(std::string name, std::int64_t expected,
                                                            std::int64_t actual);
  static LumoraNative2PromptEncoderError padTokenID(std::int64_t expected, std::int64_t actual);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }  // "prefix" or "suffix" for templateTokenCount
  std::int64_t expected() const { return expected_; }
  std::int64_t actual() const { return actual_; }
  bool operator==(const LumoraNative2PromptEncoderError& o) const {
    return kind_ == o.kind_ && name_ == o.name_ && expected_ == o.expected_ && actual_ == o.actual_;
  }

 private:
  LumoraNative2PromptEncoderError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual,
                                  std::string message);
  Kind kind_;
  std::string name_;
  std::int64_t expected_;
  std::int64_t actual_;
};

struct LumoraNative2PromptEncoding {
  std::vector<std::int64_t> inputIDs;       // 546: prefix, kept prompt tokens, pads, suffix
  std::vector<std::int64_t> attentionMask;  // 0 on pad rows only
  std::vector<std::int64_t> positionIDs;    // count of mask-1 rows so far, minus 1
  std::vector<bool> conditioningMask;       // the mask of rows 34 ... 545
  std::int64_t userTokenCount = 0;          // tokens of the prompt alone, before any cut
  std::int64_t conditioningTokenBudget = 0;  // always 541
  std::int64_t truncatedTokenCount = 0;     // prompt tokens dropped beyond the 507th
  bool operator==(const LumoraNative2PromptEncoding&) const = default;
};

class LumoraNative2PromptEncoder {
 public:
  static constexpr std::int64_t rowCount = 546;
  static constexpr std::int64_t prefixTokenCount = 34;
  static constexpr std::int64_t suffixTokenCount = 5;
  static constexpr std::int64_t conditioningTokenBudget = 541;
  static constexpr std::int64_t conditioningRowCount = 512;
  static constexpr std::int64_t padID = 151643;
  static constexpr std::int64_t cacheCapacity = 4096;
  static constexpr std::string_view instruction =
      "Describe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of "
      "the objects and background:";
  static constexpr std::string_view systemPrefix =
      "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, "
      "spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
  static constexpr std::string_view suffix = "<|im_end|>\n<|im_start|>assistant\n";

  // Reads the pack's tokenizer.json (unreadable: TextTokenizerError unreadableTokenizer) and
  // checks, in order, the prefix length, the suffix length, the pad token and its id.
  explicit LumoraNative2PromptEncoder(const std::filesystem::path& tokenizerURL);

  // Fails only with the tokenizer's errors.
  LumoraNative2PromptEncoding encode(std::string_view prompt) const;

  const TextBPETokenizer& tokenizer() const { return *tokenizer_; }
  const std::vector<std::int64_t>& prefixIDs() const { return prefixIDs_; }
  const std::vector<std::int64_t>& suffixIDs() const { return suffixIDs_; }

 private:
  std::shared_ptr<const TextBPETokenizer> tokenizer_;
  std::vector<std::int64_t> prefixIDs_;
  std::vector<std::int64_t> suffixIDs_;
};

}  // namespace LumoraTokenizer
