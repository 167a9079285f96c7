#pragma once
// The only road by which a served image head enters the system: a private directory holding
// exactly "head.json", "trainable.f32" and "frozen.f32", a valid manifest and finite payloads.
// Admission only reads; a rejected directory stays exactly as it was.
#include <filesystem>
#include <vector>

#include "LumoraInference/DurablePrivateFiles.h"
#include "LumoraInference/GlintraImageHeadManifest.h"

namespace LumoraInference {

struct GlintraImageHeadAdmission {
  GlintraImageHeadManifest manifest;
  // A read-only mapping of the trainable payload for as long as any copy lives.
  MappedArtifact trainable;
  // The frozen payload decoded from little-endian FP32, in file order.
  std::vector<float> frozen;

  explicit GlintraImageHeadAdmission(const std::filesystem::path& headDirectory,
                                     const LumoraMetal::LumoraGlintraImageHeadProfile& profile =
                                         LumoraMetal::LumoraGlintraImageHeadProfile::ctx3());
  static GlintraImageHeadAdmission admit(const std::filesystem::path& headDirectory,
                                         const LumoraMetal::LumoraGlintraImageHeadProfile& profile =
                                             LumoraMetal::LumoraGlintraImageHeadProfile::ctx3());

  // Same manifest and payload bytes.
  bool operator==(const GlintraImageHeadAdmission& other) const;
};

}  // namespace LumoraInference
