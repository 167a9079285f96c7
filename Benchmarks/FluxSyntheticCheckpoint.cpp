#include "FluxSyntheticCheckpoint.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace FluxBench {

namespace {
constexpr uint64_t kSeed = 20260101;
}

std::filesystem::path syntheticCheckpointFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path root;
  if (cache && *cache) {
    root = cache;
  } else {
    const char* home = std::getenv("HOME");
    root = std::filesystem::path(home ? home : "/tmp") / ".cache";
  }
  return root / "lumora" / "flux-klein4b-synthetic";
}

const char* storageName(TestSupport::FluxProjectionStorage storage) {
  return storage == TestSupport::FluxProjectionStorage::bf16 ? "bf16" : "convrot";
}

SyntheticCheckpoint ensureSyntheticCheckpoint(TestSupport::FluxProjectionStorage storage, bool* wrote) {
  const auto folder = syntheticCheckpointFolder();
  SyntheticCheckpoint checkpoint;
  checkpoint.archive = folder / (std::string("clear-") + storageName(storage) + ".safetensors");
  checkpoint.resources = folder / (std::string("resources-") + storageName(storage));
  const auto pinPath = checkpoint.resources / "LumoraNative_LumoraDomain.bundle" / "flux-klein4b-checkpoint.json";
  if (wrote) *wrote = false;
  // The pin is written after the archive is published, so a pin names a whole file.
  if (!std::filesystem::exists(checkpoint.archive) || !std::filesystem::exists(pinPath)) {
    std::filesystem::create_directories(folder);
    const int64_t bytes =
        TestSupport::writeFluxCheckpoint(checkpoint.archive, TestSupport::FluxTransformerShape{}, storage, kSeed);
    TestSupport::writeFluxCheckpointPin(pinPath.parent_path(), bytes);
    if (wrote) *wrote = true;
  }
  std::ifstream in(pinPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  checkpoint.pin = text.str();
  return checkpoint;
}

}  // namespace FluxBench
