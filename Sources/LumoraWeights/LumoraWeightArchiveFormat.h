#pragma once
#include <cstdint>
#include <string_view>

namespace LumoraWeights {

// The constants of the weight archive format. All integers in the file are little-endian.
struct LumoraWeightArchiveFormat {
  static constexpr std::uint32_t version = 1;
  static constexpr std::uint32_t pageAlignment = 4096;
  static constexpr std::uint32_t largePageAlignment = 16384;
  static constexpr std::string_view magic = "LUMOWGHT";
  static constexpr std::string_view indexMagic = "LUMOINDX";
  // Older archives carry these; they are read, never written.
  static constexpr std::string_view legacyMagic = "ORVAWGHT";
  static constexpr std::string_view legacyIndexMagic = "ORVAINDX";
  static constexpr std::uint64_t headerSize = 64;
  static constexpr std::uint64_t indexHeaderSize = 16;
  static constexpr std::uint64_t entryFixedSize = 64;
  static constexpr std::uint32_t maximumRank = 64;

  // 1, 4096 and 16384 are the only alignments.
  static constexpr bool isValidAlignment(std::uint32_t alignment) {
    return alignment == 1 || alignment == pageAlignment || alignment == largePageAlignment;
  }
};

}  // namespace LumoraWeights
