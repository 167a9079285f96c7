#include "LumoraInference/GlintraImageHeadAdmission.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"

namespace LumoraInference {

namespace fs = std::filesystem;

namespace {

const std::set<std::string>& headEntryNames() {
  static const std::set<std::string> names = {"head.json", "trainable.f32", "frozen.f32"};
  return names;
}

std::set<std::string> listEntries(const fs::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    throw FluxKlein4BWeightError(FluxKlein4BCurrentFiles::posixFailureMessage("List", directory.string(), errno));
  }
  std::set<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) {
    throw FluxKlein4BWeightError(FluxKlein4BCurrentFiles::posixFailureMessage("List", directory.string(), code));
  }
  return names;
}

bool finiteWord(std::uint32_t word) { return (word & 0x7F800000u) != 0x7F800000u; }

std::uint32_t littleEndianWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

GlintraImageHeadAdmission::GlintraImageHeadAdmission(const fs::path& headDirectory,
                                                     const LumoraMetal::LumoraGlintraImageHeadProfile& profile) {
  requirePrivateDirectory(headDirectory);
  if (listEntries(headDirectory) != headEntryNames()) {
    throw GlintraImageHeadError("Head directory must hold exactly head.json, trainable.f32, frozen.f32");
  }
  const std::string json = FluxKlein4BCurrentFiles::readMetadata(headDirectory / "head.json");
  manifest = GlintraImageHeadManifest::fromJson(Platform::Json::parse(json));
  manifest.validate(profile);
  trainable = readDeclaredArtifact(headDirectory, manifest.trainable.file, manifest.trainable.byteCount);
  const MappedArtifact frozenBytes =
      readDeclaredArtifact(headDirectory, manifest.frozen.file, manifest.frozen.byteCount);
  const std::string nonfinite = "Head payload is nonfinite: " + headDirectory.string();
  const std::uint8_t* t = trainable.data();
  for (std::size_t i = 0; i + 4 <= trainable.size(); i += 4) {
    if (!finiteWord(littleEndianWord(t + i))) throw GlintraImageHeadError(nonfinite);
  }
  frozen.resize(frozenBytes.size() / 4);
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    const std::uint32_t word = littleEndianWord(frozenBytes.data() + 4 * i);
    if (!finiteWord(word)) throw GlintraImageHeadError(nonfinite);
    std::memcpy(&frozen[i], &word, 4);
  }
  for (const char* name : {"sdx", "sdy"}) {
    const auto& tensor = LumoraMetal::LumoraGlintraImageHeadLayout::tensor(name, manifest.frozenLayout);
    for (std::int64_t i = tensor.offset; i < tensor.offset + tensor.count; ++i) {
      if (!(frozen[static_cast<std::size_t>(i)] > 0.0f)) {
        throw GlintraImageHeadError(std::string("Head standard deviation ") + name + " is not strictly positive");
      }
    }
  }
}

GlintraImageHeadAdmission GlintraImageHeadAdmission::admit(const fs::path& headDirectory,
                                                           const LumoraMetal::LumoraGlintraImageHeadProfile& profile) {
  return GlintraImageHeadAdmission(headDirectory, profile);
}

bool GlintraImageHeadAdmission::operator==(const GlintraImageHeadAdmission& other) const {
  return manifest == other.manifest && frozen == other.frozen &&
         std::equal(trainable.bytes().begin(), trainable.bytes().end(), other.trainable.bytes().begin(),
                    other.trainable.bytes().end());
}

}  // namespace LumoraInference
