#pragma once
#include <cstdint>
#include <variant>

namespace LumoraInference {

// How a layer finishes: one fused add-and-normalise dispatch (`roundSum` 1 rounds the sum to
// BF16 before normalising, 0 keeps it in float), or an add followed by a separate norm.
struct LumoraTailMode {
  struct Fused {
    std::uint32_t roundSum = 1;
    bool operator==(const Fused&) const = default;
  };
  struct Pair {
    bool operator==(const Pair&) const = default;
  };

  static LumoraTailMode fused(std::uint32_t roundSum) { return LumoraTailMode{Fused{roundSum}}; }
  static LumoraTailMode pair() { return LumoraTailMode{Pair{}}; }

  std::variant<Fused, Pair> value = Fused{};
  bool operator==(const LumoraTailMode&) const = default;
};

}  // namespace LumoraInference
