#pragma once
// The packed layouts of the image head's trainable and frozen arenas, their lookup and
// comparison, and the deterministic initialisation of a fresh trainable arena.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumoraMetal/LumoraGlintraImageHeadGeometry.h"

namespace LumoraMetal {

using LumoraGlintraImageHeadTensorLayout = std::vector<LumoraGlintraImageHeadTensor>;

struct LumoraGlintraImageHeadLayout {
  LumoraGlintraImageHeadLayout() = delete;

  // Recorded in checkpoints to name the initialisation that produced step 0.
  static constexpr std::string_view initializationRecipe =
      "glintra-image-head-init-v1:splitmix64(seed^fnv1a64(name)):uniform(u24):inp.weight,inp.structural=1/"
      "sqrt(10240):qkv,up=1/sqrt(2048):o,down,out.weight,out.bias=0:norms=1";

  // Each count is the shape's product (1 for an empty shape), each offset the running sum.
  // A shape with a negative dimension or sizes beyond 64-bit signed arithmetic is refused.
  static LumoraGlintraImageHeadTensorLayout packed(
      const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& entries);
  static LumoraGlintraImageHeadTensorLayout trainable(const LumoraGlintraImageHeadGeometry& geometry);
  static LumoraGlintraImageHeadTensorLayout frozen(const LumoraGlintraImageHeadGeometry& geometry);
  // Last entry's offset plus count; 0 for an empty layout.
  static std::int64_t elementCount(const LumoraGlintraImageHeadTensorLayout& layout);
  // The first entry of that exact name; throws "Head layout lacks tensor NAME".
  static const LumoraGlintraImageHeadTensor& tensor(std::string_view name,
                                                    const LumoraGlintraImageHeadTensorLayout& layout);
  // Equal entry by entry, else the layout-difference sentence naming missing and unexpected names.
  static void requireMatching(const LumoraGlintraImageHeadTensorLayout& expected,
                              const LumoraGlintraImageHeadTensorLayout& actual);
  // Fills `buffer` (at least elementCount long) by the recipe; an entry without a declared rule
  // throws "No declared initialization for NAME" after the entries before it were written.
  static void initialize(std::span<float> buffer, const LumoraGlintraImageHeadTensorLayout& layout,
                         std::uint64_t seed);
  static std::uint64_t fnv1a64(std::string_view text);
};

}  // namespace LumoraMetal
