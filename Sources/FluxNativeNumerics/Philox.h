#pragma once
// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw ("Parallel Random
// Numbers: As Easy as 1, 2, 3", SC11): four 32-bit words from a 128-bit counter and a 64-bit key.
// Its own header so the published known-answer vectors can check it directly.
#include <array>
#include <cstdint>

namespace FluxNativeNumerics {

using PhiloxWords = std::array<std::uint32_t, 4>;

constexpr PhiloxWords philox4x32x10(const PhiloxWords& counter, std::uint32_t key0, std::uint32_t key1) {
  std::uint32_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      key0 += 0x9E3779B9u;
      key1 += 0xBB67AE85u;
    }
    const std::uint64_t product0 = static_cast<std::uint64_t>(0xD2511F53u) * c0;
    const std::uint64_t product1 = static_cast<std::uint64_t>(0xCD9E8D57u) * c2;
    const auto hi0 = static_cast<std::uint32_t>(product0 >> 32), lo0 = static_cast<std::uint32_t>(product0);
    const auto hi1 = static_cast<std::uint32_t>(product1 >> 32), lo1 = static_cast<std::uint32_t>(product1);
    c0 = hi1 ^ c1 ^ key0;
    c1 = lo1;
    c2 = hi0 ^ c3 ^ key1;
    c3 = lo0;
  }
  return {c0, c1, c2, c3};
}

// The next counter: the four words are one 128-bit number, least significant word first.
constexpr void incrementPhiloxCounter(PhiloxWords& counter) {
  for (auto& word : counter) {
    if (++word != 0) return;
  }
}

}  // namespace FluxNativeNumerics
