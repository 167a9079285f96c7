#pragma once
// The synthetic FLUX Klein 4B checkpoints of the real architecture, kept in the user's cache
// folder: "$XDG_CACHE_HOME/lumora/flux-klein4b-synthetic" (default ~/.cache/...), one file per
// storage form ("clear-bf16.safetensors", "clear-convrot.safetensors"), each with a resources
// folder holding a checkpoint pin of its exact size. Written once: a file that exists with its
// pin is kept.
#include <filesystem>
#include <string>

#include "Support/FluxTransformerSynthetic.h"

namespace FluxBench {

struct SyntheticCheckpoint {
  std::filesystem::path archive;
  std::filesystem::path resources;  // holds LumoraNative_LumoraDomain.bundle/flux-klein4b-checkpoint.json
  std::string pin;                  // the pin's text
};

std::filesystem::path syntheticCheckpointFolder();
const char* storageName(TestSupport::FluxProjectionStorage storage);
// The checkpoint of `storage`, written first when missing (streamed, one tensor at a time).
SyntheticCheckpoint ensureSyntheticCheckpoint(TestSupport::FluxProjectionStorage storage, bool* wrote = nullptr);

}  // namespace FluxBench
