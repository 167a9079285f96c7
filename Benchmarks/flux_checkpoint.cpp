// Writes the synthetic FLUX Klein 4B checkpoints of the real architecture (BF16 and ConvRot)
// into the user's cache folder, once, for the flux_step benchmark and as a demo model. Each is
// streamed one tensor at a time; an existing checkpoint with its pin is kept.
#include <chrono>
#include <cstdio>
#include <exception>

#include "FluxSyntheticCheckpoint.h"

int main() {
  try {
    for (auto storage : {TestSupport::FluxProjectionStorage::bf16, TestSupport::FluxProjectionStorage::convRot}) {
      const auto start = std::chrono::steady_clock::now();
      bool wrote = false;
      const auto checkpoint = FluxBench::ensureSyntheticCheckpoint(storage, &wrote);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s %s %lld bytes%s (%.1f s)\n", FluxBench::storageName(storage), checkpoint.archive.c_str(),
                  static_cast<long long>(std::filesystem::file_size(checkpoint.archive)),
                  wrote ? " written" : " already present", seconds);
      std::printf("  pin: %s\n", checkpoint.resources.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flux_checkpoint: %s\n", error.what());
    return 1;
  }
  return 0;
}
