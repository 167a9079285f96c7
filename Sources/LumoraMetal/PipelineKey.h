#pragma once
// The pipeline cache key: a kernel function and the threads per threadgroup its pipeline is
// built for (all zero: no fixed shape).
#include <cstdint>
#include <functional>
#include <string>

namespace LumoraMetal {

struct PipelineKey {
  std::string function;
  int64_t width = 0;
  int64_t height = 0;
  int64_t depth = 0;
  bool operator==(const PipelineKey&) const = default;
};

struct PipelineKeyHash {
  size_t operator()(const PipelineKey& key) const {
    size_t hash = std::hash<std::string>{}(key.function);
    for (int64_t part : {key.width, key.height, key.depth}) {
      hash ^= std::hash<int64_t>{}(part) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};

}  // namespace LumoraMetal
