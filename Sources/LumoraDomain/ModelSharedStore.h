#pragma once
// The shared folder of the user's model library, and the test that decides whether a file of a
// model pack is a symbolic link into it. Packs of different engines link their common large files
// there instead of copying them. Everything here reads the file system, never changes it, and
// never throws.
#include <filesystem>
#include <optional>

namespace LumoraDomain::ModelSharedStore {

// $HOME/Models/_shared (the home folder from the password database when HOME is unset).
// Computed on each use; never created.
std::filesystem::path rootURL();

// The resolved path of the regular, non-empty file that `link` stands for, when `link` is a
// symbolic link whose text is an absolute path without "." or ".." pieces that resolves inside
// `root`. A link whose text is a further link, or that cannot be read whole, gives nothing.
std::optional<std::filesystem::path> sharedTarget(const std::filesystem::path& link, const std::filesystem::path& root);

bool isSharedLink(const std::filesystem::path& link, const std::filesystem::path& root);

}  // namespace LumoraDomain::ModelSharedStore
