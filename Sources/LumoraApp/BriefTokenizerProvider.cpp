#include "LumoraApp/BriefTokenizerProvider.h"

#include <string>

#include "LumoraTokenizer/TextTokenizerError.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

using LumoraTokenizer::TextBPETokenizer;
using LumoraTokenizer::TextTokenizerError;

std::optional<std::int64_t> BriefTokenizerProvider::tokenCount(std::string_view brief) {
  if (cached_) return static_cast<std::int64_t>(cached_->encode(brief).size());

  const std::optional<std::filesystem::path> tokenizerURL = resolver_ ? resolver_() : std::nullopt;
  if (!tokenizerURL) return std::nullopt;

  std::string data;
  try {
    data = Platform::FileManager::defaultManager().contentsOfFile(*tokenizerURL);
  } catch (const std::exception&) {
    throw TextTokenizerError::text(TextTokenizerError::Kind::unreadableTokenizer, tokenizerURL->string());
  }
  auto tokenizer = std::make_unique<TextBPETokenizer>(data, cacheCapacity, LumoraTokenizer::defaultPretokenizerPattern,
                                                      LumoraTokenizer::TextTokenizerNormalization::precomposed);
  const auto count = static_cast<std::int64_t>(tokenizer->encode(brief).size());
  cached_ = std::move(tokenizer);
  return count;
}

}  // namespace Lumora
