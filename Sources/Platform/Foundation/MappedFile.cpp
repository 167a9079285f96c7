#include "Platform/Foundation/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Platform {

namespace {

const char* stepName(MappedFile::Step step) {
  switch (step) {
    case MappedFile::Step::open: return "open";
    case MappedFile::Step::stat: return "stat";
    case MappedFile::Step::map: return "map";
  }
  return "map";
}

// Closes on every path out of the constructor; the mapping keeps the pages without it.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

MappedFile::Failure::Failure(Step step, std::string path, int code)
    : Platform::Error(std::string("Could not ") + stepName(step) + " " + path + ": " + std::strerror(code)),
      step_(step),
      path_(std::move(path)),
      code_(code) {}

MappedFile::MappedFile(const std::filesystem::path& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw Failure(Step::open, path.string(), errno);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw Failure(Step::stat, path.string(), errno);
  if (status.st_size < 0) throw Failure(Step::map, path.string(), EOVERFLOW);
  if (status.st_size == 0) return;
  std::size_t size = static_cast<std::size_t>(status.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (base == MAP_FAILED) throw Failure(Step::map, path.string(), errno);
  data_ = static_cast<const std::uint8_t*>(base);
  size_ = size;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace Platform
