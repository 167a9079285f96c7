#pragma once
// Where installed model packs live: the library folder "Models" in the user's home folder with
// one folder per local engine, the location of each pack, and the two folder rules every
// installer and locator shares (finding a pack folder whose name may have changed, removing
// packs a newer install superseded). Nothing here throws; only `removeSupersededPacks` changes
// the disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraApp/ImageModelRegistry.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Json/Json.h"

namespace Lumora::MacModelLibrary {

enum class Engine { diri2, goodHigh, castoraVude, vuzedozH3, fluxKlein4B };

LUMORA_RAW_ENUM(Engine, {Engine::diri2, "diri2"}, {Engine::goodHigh, "goodHigh"}, {Engine::castoraVude, "castoraVude"},
                {Engine::vuzedozH3, "vuzedozH3"}, {Engine::fluxKlein4B, "fluxKlein4B"})

std::string_view defaultFolderName(Engine engine);

// The home folder + "Models".
std::filesystem::path libraryRoot();

// The engine's folder: the library root + the `dir` of the first model of the engine in the
// process's image model registry (`ImageModelRegistry::loadedModels()`), or the engine's default
// folder name when none is registered. A registered name that is not one plain folder name
// (empty, ".", "..", a nested path, control characters) is ignored in favour of the default, so
// the registry can never point outside the library.
std::filesystem::path directory(Engine engine);
// The same with an explicit list of registry models instead of the process's registry.
std::filesystem::path directory(Engine engine, const std::vector<ImageModelRegistry::Model>& models);

}  // namespace Lumora::MacModelLibrary

namespace Lumora {

// The manifest file name that the video pack installer writes into its pack folder.
std::string videoPackManifestName();

// Where a pack belongs: a named pack of an engine's library folder, or the Fast pack area.
class MacModelPackLocation {
 public:
  // The pack called `name` of an engine's library folder.
  static MacModelPackLocation library(MacModelLibrary::Engine engine, std::string name) {
    return MacModelPackLocation(false, engine, std::move(name));
  }
  // The Fast pack area, outside the library.
  static MacModelPackLocation flux() { return MacModelPackLocation(true, MacModelLibrary::Engine::fluxKlein4B, {}); }

  bool isFlux() const { return flux_; }
  // The engine and pack name of a library location (meaningless for the Fast pack area).
  MacModelLibrary::Engine engine() const { return engine_; }
  const std::string& name() const { return name_; }

  // The folder that holds the installed pack.
  std::filesystem::path packFolder() const;
  // The folder installation writes into.
  std::filesystem::path installRoot() const;

  bool operator==(const MacModelPackLocation&) const = default;

 private:
  MacModelPackLocation(bool flux, MacModelLibrary::Engine engine, std::string name)
      : flux_(flux), engine_(engine), name_(std::move(name)) {}
  bool flux_;
  MacModelLibrary::Engine engine_;
  std::string name_;
};

// Picks a pack folder in `parent`: the folder `preferredName` when it is one of the candidates
// (visible sub-folders, links to folders included, that hold an item named `manifestName` when
// one is given), else the only candidate when there is exactly one, else `parent/preferredName`
// whether or not it exists. An unreadable parent has no candidates.
std::filesystem::path resolvePackFolder(const std::filesystem::path& parent, const std::string& preferredName,
                                        const std::optional<std::string>& manifestName);

// Removes every visible sub-folder of `parent` other than `keeping` that holds an item named
// `manifestName` (a link to such a folder is removed as a link). Returns one sentence per
// failed removal; an unreadable parent removes nothing.
std::vector<std::string> removeSupersededPacks(const std::filesystem::path& parent, const std::string& keeping,
                                               const std::string& manifestName,
                                               Platform::FileManager& fileManager = Platform::FileManager::defaultManager());

}  // namespace Lumora
