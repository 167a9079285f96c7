#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace SafeTensorsKit {

// Tensor names compare as text: two names that are canonically equivalent (the same
// characters, composed differently) are the same name. The key is the name itself when it is
// ASCII, else its NFC form.
std::string textKey(std::string_view name);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
  return isValidUTF8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace SafeTensorsKit
