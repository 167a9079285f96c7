#pragma once
// Fixed identifiers that are kept as masked bytes rather than plain text, and turned into text
// only where they are used. Every executable and every stored masked literal uses the same mask.
#include <cstdint>
#include <span>
#include <string>

namespace LumoraCore::LumoraRuntimeIdentifier {

// Byte i of a masked literal is byte i of the identifier's UTF-8 text XOR this value.
inline constexpr std::uint8_t mask = 0xA5;

// Unmasks `bytes` and reads them as UTF-8; invalid sequences become U+FFFD. Never fails, keeps
// no cache.
std::string decode(std::span<const std::uint8_t> bytes);

}  // namespace LumoraCore::LumoraRuntimeIdentifier
