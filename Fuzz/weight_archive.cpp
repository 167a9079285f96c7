// A weight archive from outside: header, index entries and payload ranges.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "LumoraCore/Error.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = LumoraFuzz::scratchFile(data, size, ".lumoraweights");
  try {
    LumoraWeights::LumoraWeightArchiveReader reader(path);
    for (const auto& entry : reader.entries()) {
      reader.withPayload(entry.name, [](std::span<const std::uint8_t> bytes) {
        volatile std::uint8_t sink = 0;
        for (std::uint8_t b : bytes) sink = sink ^ b;
      });
      if (entry.storageEncoding == LumoraWeights::LumoraWeightStorageEncoding::unisvq2) (void)reader.uniSVQ2Projection(entry.name);
    }
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
