#include "LumoraCore/LumoraRuntimeIdentifier.h"

#include "Platform/Foundation/Text.h"

namespace LumoraCore::LumoraRuntimeIdentifier {

std::string decode(std::span<const std::uint8_t> bytes) {
  std::string unmasked;
  unmasked.reserve(bytes.size());
  for (std::uint8_t byte : bytes) unmasked.push_back(static_cast<char>(byte ^ mask));
  return Platform::Text::encodeUTF8(Platform::Text::decodeUTF8(unmasked));
}

}  // namespace LumoraCore::LumoraRuntimeIdentifier
