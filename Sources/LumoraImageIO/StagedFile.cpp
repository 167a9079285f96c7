#include "LumoraImageIO/StagedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Foundation/UUID.h"

namespace LumoraImageIO {

int writeStagingFile(const std::filesystem::path& staging, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(staging.c_str());
  return error;
}

int publishStagingFile(const std::filesystem::path& staging, const std::filesystem::path& target) {
  if (::rename(staging.c_str(), target.c_str()) != 0) return errno;
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

std::filesystem::path stagingPathFor(const std::filesystem::path& target) {
  // Appended piece by piece: GCC 12 misreports `"." + string` as an overlapping copy.
  std::string name = ".";
  name += target.filename().string();
  name += ".";
  name += Platform::UUID::random().uuidString();
  name += ".partial";
  return target.parent_path() / name;
}

int writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path staging = stagingPathFor(target);
  if (int error = writeStagingFile(staging, bytes)) return error;
  if (int error = publishStagingFile(staging, target)) {
    ::unlink(staging.c_str());
    return error;
  }
  return 0;
}

}  // namespace LumoraImageIO
