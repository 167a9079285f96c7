#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Platform/Foundation/Error.h"

namespace Platform {

// A whole file mapped read-only and private to the process. Move-only; the destructor unmaps
// exactly the mapped byte count. An empty file maps nothing: `data()` is null and `size()` 0.
// The file must not be truncated while mapped (the kernel raises SIGBUS on pages past the new
// end), which is why every writer of mapped files publishes by rename instead of rewriting.
class MappedFile {
 public:
  // The system call that failed while mapping.
  enum class Step { open, stat, map };

  class Failure : public Platform::Error {
   public:
    Failure(Step step, std::string path, int code);
    Step step() const { return step_; }
    const std::string& path() const { return path_; }
    // The system error number (`EOVERFLOW` for a size the mapping cannot represent).
    int code() const { return code_; }

   private:
    Step step_;
    std::string path_;
    int code_;
  };

  // Opens `path` read-only (close-on-exec), takes its size from the file status and maps it.
  // The descriptor is closed before this returns, on success and on failure.
  // Throws `Failure`.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace Platform
