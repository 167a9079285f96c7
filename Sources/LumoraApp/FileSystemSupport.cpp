#include "LumoraApp/FileSystemSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>

#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/Text.h"

namespace Lumora {

namespace fs = std::filesystem;

std::optional<ItemAttributes> itemAttributesIfPresent(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Platform::FileSystemError("lstat", path.string(), errno);
  }
  ItemAttributes attributes;
  if (S_ISREG(status.st_mode)) {
    attributes.type = ItemType::regular;
  } else if (S_ISDIR(status.st_mode)) {
    attributes.type = ItemType::directory;
  } else if (S_ISLNK(status.st_mode)) {
    attributes.type = ItemType::symbolicLink;
  }
  attributes.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  attributes.linkCount = static_cast<std::uint64_t>(status.st_nlink);
  attributes.permissions = status.st_mode & 07777;
  return attributes;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR; it must not be closed again.
  return result == 0 ? 0 : errno;
}

void synchronizeDirectory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw Platform::FileSystemError("open", directory.string(), errno);
  if (::fsync(fd.get()) != 0) throw Platform::FileSystemError("fsync", directory.string(), errno);
  if (int code = fd.close(); code != 0) throw Platform::FileSystemError("close", directory.string(), code);
}

void renameExclusively(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw Platform::FileSystemError("rename to " + to.string(), from.string(), errno);
  }
}

void exchangeItems(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    throw Platform::FileSystemError("exchange with " + b.string(), a.string(), errno);
  }
}

bool isSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos) return false;
  return !containsControlCharacter(name);
}

bool containsControlCharacter(std::string_view text) {
  const std::u32string decoded = Platform::Text::decodeUTF8(text);
  if (Platform::Text::encodeUTF8(decoded) != text) return true;
  for (char32_t c : decoded) {
    const auto category = u_charType(static_cast<UChar32>(c));
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
  }
  return false;
}

fs::path standardized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last piece; a folder is the same
  // folder without it.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace Lumora
