#pragma once
// The private artifact trees of the heads: directories exactly 0700, files exactly 0600, created
// exclusively, synced before they count as written, read back only when they match their
// declaration, and published by an exclusive rename. Nothing here deletes, truncates, replaces
// or renames back anything: whatever a failure leaves stays, and the sentence says "retained".
// Own failures are `GlintraImageHeadError`; the file-stamp services' errors pass through.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "LumoraInference/GlintraImageHeadFiles.h"

namespace LumoraInference {

// A whole file mapped read-only; copies share the mapping.
class MappedArtifact {
 public:
  MappedArtifact() = default;
  std::span<const std::uint8_t> bytes() const { return state_ ? state_->bytes() : std::span<const std::uint8_t>{}; }
  std::size_t size() const { return bytes().size(); }
  const std::uint8_t* data() const { return bytes().data(); }

  // Maps the regular file at `path`, never following a final symbolic link.
  static MappedArtifact map(const std::filesystem::path& path);

 private:
  struct State {
    void* address = nullptr;
    std::size_t length = 0;
    ~State();
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address), length}; }
  };
  std::shared_ptr<const State> state_;
};

// An existing real directory at an absolute path with permission bits exactly 0700.
void requirePrivateDirectory(const std::filesystem::path& directory);
// Opens a private directory read-only; the caller closes the descriptor.
int openPrivateDirectory(const std::filesystem::path& directory);
// Creates a new 0700 directory inside a private parent and syncs the parent.
void createPrivateDirectory(const std::filesystem::path& directory);
// Creates a new 0600 file holding exactly `count` bytes (at least one), fully synced.
GlintraImageHeadPayload writeDurableArtifact(const std::uint8_t* bytes, std::int64_t count,
                                             const std::filesystem::path& file);
GlintraImageHeadPayload writeDurableArtifact(std::span<const std::uint8_t> bytes, const std::filesystem::path& file);
// The whole content of a declared artifact: a nonempty regular 0600 file of exactly `byteCount`
// bytes, unchanged while it was mapped. The directory itself is not examined.
MappedArtifact readDeclaredArtifact(const std::filesystem::path& directory, std::string_view name,
                                    std::int64_t byteCount);
// Moves a staged file or directory to its final name in the same private parent, never
// replacing an entry, then syncs the parent.
void publishExclusively(const std::filesystem::path& stage, const std::filesystem::path& destination);

// The largest single write; larger artifacts go out in several calls.
inline constexpr std::int64_t durableArtifactWriteChunk = 64LL * 1024 * 1024;

}  // namespace LumoraInference
