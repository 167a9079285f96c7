#include "Platform/Foundation/Resources.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace Platform::Resources {

namespace fs = std::filesystem;

std::filesystem::path resourcesDirectory() {
  if (const char* env = std::getenv("LUMORA_RESOURCES_DIR"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path().parent_path() / "share" / "lumora";
    if (fs::is_directory(beside, ec)) return beside;
  }
  fs::path buildTree(LUMORA_BUILD_RESOURCES_DIR);
  if (fs::is_directory(buildTree, ec)) return buildTree;
  return fs::path(LUMORA_INSTALL_RESOURCES_DIR);
}

std::optional<std::filesystem::path> bundle(std::string_view name) {
  fs::path folder = resourcesDirectory() / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<std::string> readResource(std::string_view bundleName, std::string_view fileName) {
  auto folder = bundle(bundleName);
  if (!folder) return std::nullopt;
  std::ifstream in(*folder / fs::path(std::string(fileName)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

}  // namespace Platform::Resources
