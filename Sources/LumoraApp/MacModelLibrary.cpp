#include "LumoraApp/MacModelLibrary.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraCore/LumoraRuntimeIdentifier.h"
#include "Platform/Foundation/UserDirectories.h"

namespace Lumora {

namespace fs = std::filesystem;

namespace MacModelLibrary {

std::string_view defaultFolderName(Engine engine) {
  switch (engine) {
    case Engine::diri2: return "diri2-realism";
    case Engine::goodHigh: return "lumora-good-high";
    case Engine::castoraVude: return "castoraflow-turbo";
    case Engine::vuzedozH3: return "vuzedoz-h3";
    case Engine::fluxKlein4B: return "flux-klein4b";
  }
  return "diri2-realism";
}

fs::path libraryRoot() { return Platform::UserDirectories::home() / "Models"; }

fs::path directory(Engine engine) { return directory(engine, ImageModelRegistry::loadedModels()); }

fs::path directory(Engine engine, const std::vector<ImageModelRegistry::Model>& models) {
  const auto registered = ImageModelRegistry::directory(Platform::Json::rawValue(engine), models);
  if (registered && isSafePathComponent(*registered)) return libraryRoot() / *registered;
  return libraryRoot() / std::string(defaultFolderName(engine));
}

}  // namespace MacModelLibrary

std::string videoPackManifestName() {
  // Kept masked like the system's other fixed identifiers: "rovi3-pack.json".
  static constexpr std::array<std::uint8_t, 15> masked = {0xD7, 0xCA, 0xD3, 0xCC, 0x96, 0x88, 0xD5, 0xC4,
                                                          0xC6, 0xCE, 0x8B, 0xCF, 0xD6, 0xCA, 0xCB};
  return LumoraCore::LumoraRuntimeIdentifier::decode(masked);
}

fs::path MacModelPackLocation::packFolder() const {
  using MacModelLibrary::Engine;
  if (flux_) return MacStorageLocations().support / "FluxKlein4BPacks";
  const fs::path folder = MacModelLibrary::directory(engine_);
  switch (engine_) {
    case Engine::diri2: return resolvePackFolder(folder / "packs", name_, "native-model-pack.json");
    case Engine::castoraVude: return resolvePackFolder(folder, name_, "pack.json");
    case Engine::vuzedozH3: return resolvePackFolder(folder, name_, videoPackManifestName());
    case Engine::goodHigh:
    case Engine::fluxKlein4B: return folder;
  }
  return folder;
}

fs::path MacModelPackLocation::installRoot() const {
  if (flux_) return packFolder();
  if (engine_ == MacModelLibrary::Engine::diri2) return MacModelLibrary::directory(engine_);
  return packFolder().parent_path();
}

namespace {

// The visible entries of a folder, sorted by name; empty when it cannot be listed.
std::vector<std::string> visibleEntries(const fs::path& parent) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(parent.c_str());
  if (directory == nullptr) return names;
  while (const struct dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

bool isFolderFollowingLinks(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool holdsItem(const fs::path& folder, const std::string& name) {
  struct stat status {};
  return ::lstat((folder / name).c_str(), &status) == 0;
}

}  // namespace

fs::path resolvePackFolder(const fs::path& parent, const std::string& preferredName,
                           const std::optional<std::string>& manifestName) {
  const fs::path preferred = parent / preferredName;
  std::vector<std::string> candidates;
  for (const auto& name : visibleEntries(parent)) {
    const fs::path entry = parent / name;
    if (!isFolderFollowingLinks(entry)) continue;
    if (manifestName && !holdsItem(entry, *manifestName)) continue;
    candidates.push_back(name);
  }
  if (std::find(candidates.begin(), candidates.end(), preferredName) != candidates.end()) return preferred;
  if (candidates.size() == 1) return parent / candidates.front();
  return preferred;
}

std::vector<std::string> removeSupersededPacks(const fs::path& parent, const std::string& keeping,
                                               const std::string& manifestName, Platform::FileManager& fileManager) {
  std::vector<std::string> failures;
  for (const auto& name : visibleEntries(parent)) {
    if (name == keeping) continue;
    const fs::path entry = parent / name;
    if (!isFolderFollowingLinks(entry) || !holdsItem(entry, manifestName)) continue;
    try {
      fileManager.removeItem(entry);
    } catch (const std::exception& error) {
      failures.push_back("Superseded pack not removed at " + entry.string() + ": " + error.what());
    }
  }
  return failures;
}

}  // namespace Lumora
