#pragma once
// The user's standard folders on Linux, following the XDG base-directory rules. Every folder can
// be moved with its environment variable, which is how tests run inside a temporary home.
#include <filesystem>

namespace Platform::UserDirectories {

// $HOME, else the password database's home folder of the current user.
std::filesystem::path home();

// $XDG_DATA_HOME when it is an absolute path, else home + ".local/share". This is where the
// application keeps its support folder.
std::filesystem::path dataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else home + ".config".
std::filesystem::path configHome();

// The user's pictures folder: $XDG_PICTURES_DIR when it is absolute, else the XDG_PICTURES_DIR
// line of configHome + "user-dirs.dirs" ("$HOME/..." or an absolute path), else home + "Pictures".
std::filesystem::path pictures();

}  // namespace Platform::UserDirectories
