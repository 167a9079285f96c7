#pragma once
// The tiny FLUX transformer of the engine's tests: its architecture profile, checkpoints of it
// in both storage forms with a matching pin, and the tensors of one step.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraInference/FluxKlein4BWeights.h"
#include "Support/FluxKleinReference.h"
#include "Support/FluxTransformerSynthetic.h"
#include "Support/TemporaryDirectory.h"

namespace FluxTesting {

inline LumoraInference::FluxKlein4BArchitecture architectureOf(const TestSupport::FluxTransformerShape& shape) {
  LumoraInference::FluxKlein4BArchitecture a;
  a.hiddenSize = shape.hiddenSize;
  a.mlpWidth = shape.mlpWidth;
  a.contextWidth = shape.contextWidth;
  a.doubleBlockCount = shape.doubleBlockCount;
  a.singleBlockCount = shape.singleBlockCount;
  a.latentChannels = shape.latentChannels;
  a.timestepWidth = shape.timestepWidth;
  a.headWidth = shape.headWidth;
  a.rotationGroup = shape.rotationGroup;
  a.workspaceColumns = 1024;
  return a;
}

inline const TestSupport::FluxTransformerShape& tinyShape() {
  static const auto shape = TestSupport::tinyFluxTransformerShape();
  return shape;
}
inline const LumoraInference::FluxKlein4BArchitecture& tiny() {
  static const auto architecture = architectureOf(tinyShape());
  return architecture;
}

// The pin written beside a checkpoint into a test resources folder, loaded from its bytes.
inline LumoraDomain::FluxCheckpoint pinFor(const std::filesystem::path& folder, int64_t clearArchiveBytes) {
  const auto text = TestSupport::writeFluxCheckpointPin(folder / "LumoraNative_LumoraDomain.bundle", clearArchiveBytes);
  auto loaded = LumoraDomain::FluxCheckpoint::loadFrom(text);
  return std::get<LumoraDomain::FluxCheckpoint>(loaded);
}

// A tiny checkpoint in `folder` with its pin; returns the loaded weights.
inline LumoraInference::FluxKlein4BWeights tinyWeights(const std::filesystem::path& folder,
                                                       TestSupport::FluxProjectionStorage storage, uint64_t seed) {
  const auto path = folder / (storage == TestSupport::FluxProjectionStorage::bf16 ? "clear-bf16.safetensors"
                                                                                   : "clear-convrot.safetensors");
  const int64_t bytes = TestSupport::writeFluxCheckpoint(path, tinyShape(), storage, seed);
  return LumoraInference::FluxKlein4BWeights(path, pinFor(folder / "resources", bytes), tiny());
}

}  // namespace FluxTesting
