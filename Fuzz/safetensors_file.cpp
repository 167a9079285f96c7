// A safetensors file from outside: the header's JSON, offsets, shapes and data ranges.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "LumoraCore/Error.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = LumoraFuzz::scratchFile(data, size, ".safetensors");
  try {
    SafeTensorsKit::SafeTensorsFile file(path);
    for (const auto& [name, descriptor] : file.tensors()) {
      const auto bytes = file.data(name);
      volatile std::uint8_t sink = 0;
      for (std::uint8_t b : bytes.span()) sink = sink ^ b;
    }
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
