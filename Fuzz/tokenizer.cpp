// A tokenizer.json from outside, then text encoded with it: the input is the document, a NUL,
// then the text (no NUL: the whole input is the document and a fixed text is encoded).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "LumoraCore/Error.h"
#include "LumoraTokenizer/TextBPETokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view document = input.substr(0, split);
  const std::string_view text =
      split == std::string_view::npos ? std::string_view("A red fox <|im_start|> in the snow") : input.substr(split + 1);
  try {
    LumoraTokenizer::TextBPETokenizer tokenizer(document, 16);
    const auto ids = tokenizer.encode(text);
    (void)tokenizer.decode(ids, false);
    (void)tokenizer.decode(ids, true);
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
