#pragma once
// What the pack controls hold for one pack: the folder picker, the pack operation (its kind,
// location and installer) and the rule that turns a picked folder into the folder to install
// from. The operation's change handling and the controls build on these fields.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "LumoraApp/MacModelDownloadDescriptor.h"
#include "LumoraApp/MacModelLibrary.h"

namespace Lumora {

// The folder panel open for a pack, if any.
struct ModelPackFolderPicker {
  std::optional<std::filesystem::path> panel;
};

// (bytes copied so far, total bytes, current relative path); may be called from any thread.
using ModelPackInstallProgress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;

// Installs a pack from a source folder and returns the clean-up failure sentences; blocks, and
// stops with `LumoraCore::CancellationError` once `stop` is requested.
using ModelPackInstaller =
    std::function<std::vector<std::string>(const std::filesystem::path& source, const ModelPackInstallProgress& progress,
                                           std::stop_token stop)>;

struct MacModelPackOperation {
  MacModelDownloadKind kind;
  MacModelPackLocation location;
  ModelPackInstaller installer;
};

struct MacModelPackSetup {
  ModelPackFolderPicker folderPicker;
  std::unique_ptr<MacModelPackOperation> operation;
  // From the folder the user picked to the folder to install from; throws.
  std::function<std::filesystem::path(const std::filesystem::path&)> packSource;
};

}  // namespace Lumora
