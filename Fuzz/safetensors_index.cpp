// A sharded model's index document (model.safetensors.index.json).
#include <cstddef>
#include <cstdint>
#include <span>

#include "LumoraCore/Error.h"
#include "SafeTensorsKit/SafeTensorsIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    SafeTensorsKit::SafeTensorsIndex index(std::span<const std::uint8_t>(data, size), std::nullopt);
    for (const auto& [name, shard] : index.weightMap()) (void)index.shardPath(name);
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
