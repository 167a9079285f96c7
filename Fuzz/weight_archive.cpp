// A weight archive from outside: header, index entries and payload ranges.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "LumoraCore/Error.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = LumoraFuzz::scratchFile(data, size, ".lumoraweights");
  try {
    LumoraWeights::LumoraWeightArchiveReader reader(path);
    for (const auto& entry : reader.entries()) {
      volatile std::uint8_t sink = 0;
      for (std::uint8_t b : reader.payloadBytes(entry)) sink = sink ^ b;
    }
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
