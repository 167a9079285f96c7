#include "LumoraInference/DurablePrivateFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"

namespace LumoraInference {

namespace fs = std::filesystem;
using Files = FluxKlein4BCurrentFiles;

namespace {

[[noreturn]] void throwPosix(std::string_view operation, const std::string& path, int code) {
  throw GlintraImageHeadError(Files::posixFailureMessage(operation, path, code));
}

fs::path parentOf(const fs::path& path) { return path.parent_path(); }

}  // namespace

MappedArtifact::State::~State() {
  if (address != nullptr && length > 0) ::munmap(address, length);
}

MappedArtifact MappedArtifact::map(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwPosix("Map artifact", path.string(), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    throwPosix("Map artifact", path.string(), code);
  }
  auto state = std::make_shared<State>();
  state->length = static_cast<std::size_t>(st.st_size);
  if (state->length > 0) {
    void* address = ::mmap(nullptr, state->length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int code = errno;
      ::close(fd);
      state->length = 0;
      throwPosix("Map artifact", path.string(), code);
    }
    state->address = address;
  }
  ::close(fd);
  MappedArtifact out;
  out.state_ = std::move(state);
  return out;
}

void requirePrivateDirectory(const fs::path& directory) {
  const Files::Stamp s = Files::stamp(directory);
  const std::string path = directory.string();
  if (path.empty() || path.front() != '/' || !s.isDirectory() || s.permissionBits() != 0700) {
    throw GlintraImageHeadError("Expected an existing private (0700) real directory: " + path);
  }
}

int openPrivateDirectory(const fs::path& directory) {
  requirePrivateDirectory(directory);
  const int fd = Files::openRealDirectory(directory);
  try {
    if (Files::stamp(fd).permissionBits() != 0700) {
      throw GlintraImageHeadError("Parent directory mode changed while opening: " + directory.string());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

void createPrivateDirectory(const fs::path& directory) {
  const int parent = openPrivateDirectory(parentOf(directory));
  const std::string name = directory.filename().string();
  try {
    if (::mkdirat(parent, name.c_str(), 0700) != 0) throwPosix("Create private directory", directory.string(), errno);
    const Files::Stamp s = Files::stamp(parent, name);
    if (!s.isDirectory() || s.permissionBits() != 0700) {
      throw GlintraImageHeadError("Created directory is not private 0700 (umask/ACL): " + directory.string());
    }
    if (::fsync(parent) != 0) throwPosix("Sync parent of", directory.string(), errno);
  } catch (...) {
    ::close(parent);
    throw;
  }
  ::close(parent);
}

GlintraImageHeadPayload writeDurableArtifact(const std::uint8_t* bytes, std::int64_t count, const fs::path& file) {
  const std::string path = file.string();
  if (count < 1) throw GlintraImageHeadError("Refusing an empty artifact: " + path);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwPosix("Create artifact", path, errno);
  auto failAndClose = [&](std::string_view operation, int code) {
    const std::string first = Files::posixFailureMessage(operation, path, code);
    if (::close(fd) == 0) throw GlintraImageHeadError(first);
    throw GlintraImageHeadError(first + "; closing " + path + " also failed (" + std::to_string(errno) +
                                "); partial file retained");
  };
  std::int64_t written = 0;
  while (written < count) {
    const std::int64_t piece = std::min(count - written, durableArtifactWriteChunk);
    const ssize_t n = ::write(fd, bytes + written, static_cast<std::size_t>(piece));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      failAndClose("Write artifact", n == 0 ? EIO : errno);
    }
    written += n;
  }
  // The device-reaching sync of the platform's full-sync control is fsync here.
  if (::fsync(fd) != 0) failAndClose("Full-sync artifact", errno);
  if (::close(fd) != 0) throwPosix("Close artifact (retained)", path, errno);
  const Files::Stamp s = Files::nonemptyRegularStamp(file);
  if (s.permissionBits() != 0600 || s.size != count) {
    throw GlintraImageHeadError("Artifact read-back differs from its written bytes (retained): " + path);
  }
  return {file.filename().string(), count};
}

GlintraImageHeadPayload writeDurableArtifact(std::span<const std::uint8_t> bytes, const fs::path& file) {
  if (bytes.empty()) throw GlintraImageHeadError("Refusing an empty artifact: " + file.string());
  return writeDurableArtifact(bytes.data(), static_cast<std::int64_t>(bytes.size()), file);
}

MappedArtifact readDeclaredArtifact(const fs::path& directory, std::string_view name, std::int64_t byteCount) {
  if (name.empty() || name.find('/') != std::string_view::npos || byteCount < 1) {
    throw GlintraImageHeadError("Invalid declared artifact " + std::string(name));
  }
  const fs::path file = directory / std::string(name);
  const Files::Stamp first = Files::nonemptyRegularStamp(file);
  MappedArtifact bytes = MappedArtifact::map(file);
  const bool declared = first.permissionBits() == 0600 && first.size == byteCount &&
                        static_cast<std::int64_t>(bytes.size()) == byteCount;
  const Files::Stamp second = Files::nonemptyRegularStamp(file);
  if (!declared || second != first) {
    throw GlintraImageHeadError("Artifact mode/size differs from its manifest: " + file.string());
  }
  return bytes;
}

void publishExclusively(const fs::path& stage, const fs::path& destination) {
  if (parentOf(stage).lexically_normal() != parentOf(destination).lexically_normal()) {
    throw GlintraImageHeadError("Stage and destination must share one parent: " + stage.string());
  }
  const int parent = openPrivateDirectory(parentOf(destination));
  try {
    const std::string stageName = stage.filename().string();
    const std::string destinationName = destination.filename().string();
    (void)Files::stamp(parent, stageName);
    Files::requireAbsent(parent, destinationName);
    if (::renameat2(parent, stageName.c_str(), parent, destinationName.c_str(), RENAME_NOREPLACE) != 0) {
      const int code = errno;
      throw GlintraImageHeadError(Files::posixFailureMessage(
          "Exclusive publish failed; stage retained at " + stage.string() + "; destination", destination.string(),
          code));
    }
    if (::fsync(parent) != 0) {
      throwPosix("Renamed but parent fsync failed (entry durability unestablished)", destination.string(), errno);
    }
  } catch (...) {
    ::close(parent);
    throw;
  }
  ::close(parent);
}

}  // namespace LumoraInference
