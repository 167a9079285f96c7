#include "LumoraApp/PackMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraDomain/ModelSharedStore.h"
#include "Platform/Foundation/FileSystemError.h"

namespace Lumora {

namespace fs = std::filesystem;

bool isMetadataContainerPath(const fs::path& path) { return path.extension() == metadataContainerExtension; }

std::string readPackMetadata(const fs::path& path) {
  // O_NONBLOCK keeps a named pipe from stalling the open; it is refused as not regular below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) throw NativeModelPackError::missingFile(path.string());
    if (errno == ELOOP) throw NativeModelPackError::symbolicLink(path.string());
    throw Platform::FileSystemError("open", path.string(), errno);
  }
  return readPackMetadata(fd.get(), path);
}

std::string readPackMetadata(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw Platform::FileSystemError("fstat", path.string(), errno);
  const bool container = isMetadataContainerPath(path);
  const std::uint64_t limit = maximumMetadataBytes + (container ? metadataContainerHeaderBytes : 0);
  if (!S_ISREG(status.st_mode) || status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > limit) {
    throw NativeModelPackError::invalidInventory();
  }
  // Read one byte past the limit so a file that grew since the status read is noticed.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Platform::FileSystemError("read", path.string(), errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.size() > limit) throw NativeModelPackError::invalidInventory();
  std::string result = openMetadataContainer(bytes, container);
  if (result.empty() || result.size() > maximumMetadataBytes) throw NativeModelPackError::invalidInventory();
  return result;
}

std::string openMetadataContainer(std::string_view bytes, bool isContainer) {
  if (!isContainer) return std::string(bytes);
  if (bytes.size() <= metadataContainerHeaderBytes || bytes.substr(0, 8) != metadataContainerMagic) {
    throw NativeModelPackError::invalidInventory();
  }
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[8 + static_cast<std::size_t>(i)]);
  if (length != bytes.size() - metadataContainerHeaderBytes || length > maximumMetadataBytes) {
    throw NativeModelPackError::invalidInventory();
  }
  return unmaskMetadataPayload(bytes.substr(metadataContainerHeaderBytes));
}

std::string unmaskMetadataPayload(std::string_view payload) {
  std::string out(payload);
  for (char& c : out) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ metadataMaskByte);
  return out;
}

std::string makeMetadataContainer(std::string_view payload) {
  if (payload.empty() || payload.size() > maximumMetadataBytes) throw NativeModelPackError::invalidInventory();
  std::string out(metadataContainerMagic);
  std::uint64_t length = payload.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out += unmaskMetadataPayload(payload);
  return out;
}

namespace {

PackFileValues valuesOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw Platform::FileSystemError("lstat", path.string(), errno);
  PackFileValues values;
  values.isRegularFile = S_ISREG(status.st_mode);
  values.isSymbolicLink = S_ISLNK(status.st_mode);
  values.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  return values;
}

}  // namespace

PackFileValues packFileValues(const fs::path& location, const std::string& listedPath) {
  PackFileValues values = valuesOf(location);
  if (!values.isSymbolicLink) return values;
  auto target = LumoraDomain::ModelSharedStore::sharedTarget(location, LumoraDomain::ModelSharedStore::rootURL());
  if (!target) throw NativeModelPackError::symbolicLink(listedPath);
  return valuesOf(*target);
}

}  // namespace Lumora
