#include "LumoraDomain/ModelSharedStore.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Text.h"

namespace LumoraDomain::ModelSharedStore {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const struct passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// The link's text, read whole. A text that does not fit the buffer sized from the link's own
// length (the link changed in between) is refused rather than read cut short, because a cut
// text names a different path.
std::optional<std::string> readLinkWhole(const fs::path& link, const struct stat& status) {
  std::size_t capacity = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 4096;
  std::vector<char> buffer(capacity);
  ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (got < 1 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool isNonEmptyRegularFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 1;
}

}  // namespace

fs::path rootURL() { return homeFolder() / "Models" / "_shared"; }

std::optional<fs::path> sharedTarget(const fs::path& link, const fs::path& root) {
  struct stat status {};
  if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;

  auto raw = readLinkWhole(link, status);
  if (!raw) return std::nullopt;
  const std::string text = Platform::Text::encodeUTF8(Platform::Text::decodeUTF8(*raw));
  if (text.empty() || text.front() != '/') return std::nullopt;

  std::string canonical;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string_view piece(text.data() + start, slash - start);
    if (!piece.empty()) {
      if (piece == "." || piece == "..") return std::nullopt;
      canonical += '/';
      canonical += piece;
    }
    start = slash + 1;
  }
  if (canonical.empty()) return std::nullopt;

  auto store = resolved(root.string());
  auto target = resolved(canonical);
  if (!store || !target) return std::nullopt;
  if (!target->starts_with(*store + "/")) return std::nullopt;

  if (!isNonEmptyRegularFile(canonical) || !isNonEmptyRegularFile(*target)) return std::nullopt;
  return fs::path(*target);
}

bool isSharedLink(const fs::path& link, const fs::path& root) { return sharedTarget(link, root).has_value(); }

}  // namespace LumoraDomain::ModelSharedStore
