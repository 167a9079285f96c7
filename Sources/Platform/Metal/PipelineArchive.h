#pragma once
// Pipeline archives: program binaries cached on disk.
//
// Key: SHA-256 of "lumora-opencl-program-v1", NUL, the device identity (platform, device and
// driver names and versions), NUL, the build options, NUL, the complete source (prelude
// included). A changed source, option or driver therefore never meets an old binary.
//
// File: the 8 bytes "LUMCLAR1", a little-endian uint32 entry count, then per entry the 32-byte
// key, a little-endian uint64 length and that many bytes of program binary. Writers publish by
// writing another name and renaming it over the archive, so readers never see half a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mtl {

using ProgramKey = std::array<uint8_t, 32>;

// The archive key of a program (see above).
ProgramKey programKey(const std::string& deviceIdentity, const std::string& buildOptions, const std::string& source);

// Which parts of a compilation a serializer captures. Binaries are the only part that exists
// for OpenCL; a serializer without captureBinaries captures nothing.
enum class PipelineDataSetSerializerConfiguration : uint32_t { captureDescriptors = 1, captureBinaries = 2 };

struct PipelineDataSetSerializerDescriptor {
  uint32_t configuration = static_cast<uint32_t>(PipelineDataSetSerializerConfiguration::captureBinaries);
};

// Collects program binaries built by the compilers that hold it. Thread-safe.
class PipelineDataSetSerializer {
 public:
  explicit PipelineDataSetSerializer(const PipelineDataSetSerializerDescriptor& descriptor);
  bool capturesBinaries() const;
  void capture(const ProgramKey& key, std::vector<uint8_t> binary);
  size_t entryCount() const;
  // Writes every captured binary as an archive file at `path`, replacing a file there
  // atomically: a temporary ".<name>.<random>.tmp" beside it, fsync, rename, fsync of the
  // folder. Concurrent writers (threads or processes) never tear the file; the last rename
  // wins. Throws mtl::Error (the temporary is removed).
  void serializeAsArchiveAndFlush(const std::filesystem::path& path) const;

 private:
  uint32_t configuration_;
  mutable std::mutex lock_;
  std::map<ProgramKey, std::vector<uint8_t>> entries_;
};

// An archive file read whole into memory. Thread-safe (immutable).
class Archive {
 public:
  // Reads and checks the file. Throws mtl::Error: the file's error for a missing or unreadable
  // file, `archiveCorrupt` naming the field, value and limit for a malformed one.
  static std::shared_ptr<Archive> read(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  size_t entryCount() const { return entries_.size(); }
  const std::vector<uint8_t>* binary(const ProgramKey& key) const;

 private:
  std::filesystem::path path_;
  std::map<ProgramKey, std::vector<uint8_t>> entries_;
};

}  // namespace mtl
