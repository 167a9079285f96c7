#include "Platform/Foundation/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace Platform::UserDirectories {

namespace fs = std::filesystem;

namespace {

// Relative values are ignored, as the base-directory rules require.
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return nullptr;
  return value;
}

// The value of `key` in a user-dirs.dirs file: `KEY="$HOME/Pictures"` or `KEY="/abs/path"`.
fs::path userDirsEntry(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (view.empty() || view.front() == '#') continue;
    if (view.substr(0, key.size()) != key) continue;
    view.remove_prefix(key.size());
    if (view.empty() || view.front() != '=') continue;
    view.remove_prefix(1);
    if (view.size() < 2 || view.front() != '"') continue;
    const auto close = view.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = view.substr(1, close - 1);
    constexpr std::string_view homePrefix = "$HOME";
    if (value.substr(0, homePrefix.size()) == homePrefix) {
      std::string_view rest = value.substr(homePrefix.size());
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // "$HOME/" alone means the desktop is disabled for that folder; fall back to the default.
      if (rest.empty()) return {};
      return home() / fs::path(std::string(rest));
    }
    if (!value.empty() && value.front() == '/') return fs::path(std::string(value));
  }
  return {};
}

}  // namespace

fs::path home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

fs::path dataHome() {
  if (const char* value = absoluteVariable("XDG_DATA_HOME")) return value;
  return home() / ".local" / "share";
}

fs::path configHome() {
  if (const char* value = absoluteVariable("XDG_CONFIG_HOME")) return value;
  return home() / ".config";
}

fs::path pictures() {
  if (const char* value = absoluteVariable("XDG_PICTURES_DIR")) return value;
  if (fs::path entry = userDirsEntry(configHome() / "user-dirs.dirs", "XDG_PICTURES_DIR"); !entry.empty()) {
    return entry;
  }
  return home() / "Pictures";
}

}  // namespace Platform::UserDirectories
