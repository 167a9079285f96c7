// A pipeline archive file left on disk by an earlier run, possibly by another version or torn.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "LumoraCore/Error.h"
#include "Platform/Metal/PipelineArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = LumoraFuzz::scratchFile(data, size, ".archive");
  try {
    const auto archive = mtl::Archive::read(path);
    (void)archive->binary(mtl::ProgramKey{});
  } catch (const LumoraCore::Error&) {
  }
  return 0;
}
