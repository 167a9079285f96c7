#include "LumoraTokenizer/LumoraPromptEncoder.h"

#include <algorithm>
#include <stdexcept>

namespace LumoraTokenizer {

LumoraPromptEncoder::LumoraPromptEncoder(std::shared_ptr<const TextBPETokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
  if (tokenizer_ == nullptr) throw std::invalid_argument("LumoraPromptEncoder needs a tokenizer");
  padTokenID_ = tokenizer_->specialTokenID("<|endoftext|>");
  endTokenID_ = tokenizer_->specialTokenID("<|im_end|>");
  (void)tokenizer_->specialTokenID("<|im_start|>");
}

std::string LumoraPromptEncoder::render(std::string_view prompt) {
  std::string out = "<|im_start|>user\n";
  out.append(prompt);
  out.append("<|im_end|>\n<|im_start|>assistant\n");
  return out;
}

std::vector<std::uint8_t> LumoraPromptEncoder::renderedBytes(std::string_view prompt) {
  std::string text = render(prompt);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

LumoraPromptEncoding LumoraPromptEncoder::encode(std::string_view prompt, std::int64_t maxLength) const {
  const std::size_t rows = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
  std::vector<std::int64_t> ids = tokenizer_->encode(render(prompt));
  const std::size_t kept = std::min(ids.size(), rows);

  LumoraPromptEncoding encoding;
  encoding.inputIDs.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
  encoding.inputIDs.resize(rows, padTokenID_);
  encoding.attentionMask.assign(kept, 1);
  encoding.attentionMask.resize(rows, 0);
  encoding.positionIDs.reserve(rows);
  encoding.textPositionIDs.reserve(rows);
  encoding.fluxTextIDs.reserve(rows);
  for (std::size_t j = 0; j < rows; ++j) {
    const auto row = static_cast<std::int64_t>(j);
    encoding.positionIDs.push_back(row);
    encoding.textPositionIDs.push_back({row, row, row});
    encoding.fluxTextIDs.push_back({0, 0, 0, row});
  }
  encoding.unpaddedCount = static_cast<std::int64_t>(kept);
  return encoding;
}

}  // namespace LumoraTokenizer
