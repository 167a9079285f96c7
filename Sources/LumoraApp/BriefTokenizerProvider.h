#pragma once
// Counts the tokens of the studio's brief with the installed Standard pack's tokenizer, so the
// studio can hold the brief to its budget. The tokenizer is loaded on the first count that
// succeeds and kept for the life of the studio, even if the pack changes later; until then every
// call looks for the pack again. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "LumoraTokenizer/TextBPETokenizer.h"

namespace Lumora {

class BriefTokenizerProvider {
 public:
  // The installed Standard pack's "tokenizer.json" (its artifact configuration's tokenizer
  // location), or none when no Standard pack is installed. A failed lookup throws.
  using TokenizerLocator = std::function<std::optional<std::filesystem::path>()>;

  // The studio holds the brief to this many tokens.
  static constexpr std::int64_t briefTokenBudget = 541;
  static constexpr std::int64_t cacheCapacity = 4096;

  explicit BriefTokenizerProvider(TokenizerLocator resolver) : resolver_(std::move(resolver)) {}

  // The number of tokens of `brief`, or none when no Standard pack is installed (nothing is kept
  // then, so the next call looks again). An unreadable tokenizer file throws
  // `TextTokenizerError` unreadableTokenizer with its path; lookup, construction and encoding
  // errors are thrown as they are. A failure leaves the provider as it was.
  std::optional<std::int64_t> tokenCount(std::string_view brief);

  bool hasTokenizer() const { return cached_ != nullptr; }

 private:
  TokenizerLocator resolver_;
  std::unique_ptr<LumoraTokenizer::TextBPETokenizer> cached_;
};

}  // namespace Lumora
