#pragma once
// Frames a prompt in the Fast text encoder's chat template and tokenizes it into the 512-row
// grid, proving that the tokens' bytes tile the framed text exactly.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "LumoraTokenizer/FluxKlein4BPromptError.h"
#include "LumoraTokenizer/FluxKlein4BPromptGrid.h"
#include "LumoraTokenizer/TextBPETokenizer.h"

namespace LumoraTokenizer {

class FluxKlein4BPromptEncoder {
 public:
  static constexpr std::int64_t rowCount = 512;
  static constexpr std::int64_t endOfTextID = 151643;  // also the pad id
  static constexpr std::int64_t imStartID = 151644;
  static constexpr std::int64_t imEndID = 151645;
  static constexpr std::int64_t cacheCapacity = 4096;
  static constexpr std::string_view frameHead = "<|im_start|>user\n";
  static constexpr std::string_view frameTail = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // The default pattern without its two possessive quantifiers.
  static constexpr std::string_view pretokenizerPattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

  // Builds the tokenizer from the file (an unreadable file is Platform::MappedFile::Failure,
  // with its reason) and checks the three frame token ids.
  explicit FluxKlein4BPromptEncoder(const std::filesystem::path& tokenizerURL);
  // Over an already loaded tokenizer (tests, and callers that share one); checks the ids as above.
  explicit FluxKlein4BPromptEncoder(std::shared_ptr<const TextBPETokenizer> tokenizer);

  FluxKlein4BPromptGrid promptGrid(std::string_view prompt) const;
  FluxKlein4BPromptEncoding encode(std::string_view prompt) const { return promptGrid(prompt).encoding; }

  const TextBPETokenizer& tokenizer() const { return *tokenizer_; }

 private:
  void checkFrameTokens() const;
  std::shared_ptr<const TextBPETokenizer> tokenizer_;
};

}  // namespace LumoraTokenizer
