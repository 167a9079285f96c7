#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Finding the shipped data files: the resources folder holds "X.bundle" folders, one per module.
namespace Platform::Resources {

// The resources folder, in this order: $LUMORA_RESOURCES_DIR; "../share/lumora" beside the
// running executable's folder (an installed program); the build tree's share/lumora; the
// install prefix's share/lumora.
std::filesystem::path resourcesDirectory();

// The folder of the bundle `name` (for example "LumoraNative_LumoraDomain.bundle"), or no
// value when it does not exist.
std::optional<std::filesystem::path> bundle(std::string_view name);

// Reads one resource of a bundle whole; no value when the bundle or file is missing or unreadable.
std::optional<std::string> readResource(std::string_view bundleName, std::string_view fileName);

}  // namespace Platform::Resources
