#pragma once
// Tiny served heads written the way the export writes them, and helpers to prove that a
// rejected directory was left exactly as it was.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "LumoraInference/DurablePrivateFiles.h"
#include "LumoraInference/GlintraImageHeadContract.h"
#include "LumoraInference/GlintraImageHeadManifest.h"

namespace HeadFixtures {

namespace fs = std::filesystem;
using namespace LumoraInference;
using LumoraMetal::LumoraGlintraImageHeadLayout;
using LumoraMetal::LumoraGlintraImageHeadProfile;

class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

inline GlintraImageHeadManifest tinyManifest() {
  using C = GlintraImageHeadContract;
  GlintraImageHeadManifest m;
  m.format = std::string(C::headFormat);
  m.geometry = LumoraGlintraImageHeadProfile::tiny().geometry(3);
  m.trainableLayout = LumoraGlintraImageHeadLayout::trainable(m.geometry);
  m.frozenLayout = LumoraGlintraImageHeadLayout::frozen(m.geometry);
  m.structuralKeys = {"padding:151643", "prefix:0:151644", "prompt"};
  m.structuralKeyTrainRows = {200, 100, 212};
  m.student = {std::string(C::studentLane), {14, 21, 28, 35, 42}, std::string(C::studentPlaneSemantics),
               std::string(C::studentInputTextSource), "raw_verbatim", "nfc", false, 0,
               std::string(C::studentPadKeyRule)};
  m.teacher = {glintraTeacherSourceIdentifier(), {9, 18, 27}, std::string(C::teacherLayout), 151643,
               std::string(C::teacherPositionRule), std::string(C::teacherAttentionRule)};
  m.mappingRule = std::string(C::mappingRule);
  m.structuralRule = std::string(C::structuralRule);
  m.projectionScale = 0.75;
  m.numericProfile = std::string(C::numericProfile);
  m.objectiveDefinition = std::string(C::objectiveDefinition);
  m.checkpointStep = 1200;
  m.optimizerAncestry = "new-head@step0:seed-7;steps 1...1200";
  m.trainable = {"trainable.f32", 4 * LumoraGlintraImageHeadLayout::elementCount(m.trainableLayout)};
  m.frozen = {"frozen.f32", 4 * LumoraGlintraImageHeadLayout::elementCount(m.frozenLayout)};
  return m;
}

struct Payloads {
  std::vector<float> trainable;
  std::vector<float> frozen;
};

inline Payloads tinyPayloads(const GlintraImageHeadManifest& m) {
  Payloads p;
  p.trainable.assign(m.trainable.byteCount / 4, 0.0f);
  LumoraGlintraImageHeadLayout::initialize(p.trainable, m.trainableLayout, 7);
  p.frozen.assign(m.frozen.byteCount / 4, 0.25f);
  return p;
}

inline std::span<const std::uint8_t> bytesOf(const std::vector<float>& values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 4};
}

// Writes a head directory `parent/name` through a staged private directory, as the export does.
inline fs::path writeHead(const fs::path& parent, const std::string& name, const GlintraImageHeadManifest& m,
                          const Payloads& p) {
  const fs::path stage = parent / ("." + name + ".partial-A");
  createPrivateDirectory(stage);
  const std::string json = m.canonicalJSONData();
  writeDurableArtifact(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), stage / "head.json");
  writeDurableArtifact(bytesOf(p.trainable), stage / "trainable.f32");
  writeDurableArtifact(bytesOf(p.frozen), stage / "frozen.f32");
  publishExclusively(stage, parent / name);
  return parent / name;
}

// Every entry under `root` with its type, mode, size and modification time.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, long long, long long>>;
inline Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out[p.lexically_relative(root).string()] = {static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
                                                static_cast<long long>(st.st_mtim.tv_sec),
                                                static_cast<long long>(st.st_mtim.tv_nsec)};
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return out;
}

}  // namespace HeadFixtures
