#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightArchiveError.h"
#include "LumoraWeights/LumoraWeightTensorDescriptor.h"

namespace LumoraWeights {

// Streams one tensor's payload: called with a byte budget (at least 1), it returns the next
// chunk of 1 to budget bytes, or no value once the payload is complete. It may throw.
struct LumoraWeightByteProducer {
  std::function<std::optional<std::vector<std::uint8_t>>(std::int64_t budget)> body;
};

struct LumoraWeightArchiveTensorInput {
  LumoraWeightTensorDescriptor descriptor;
  LumoraWeightByteProducer producer;
};

// Writes weight archives that the reader accepts with the same entries. Every input is
// checked before the disk is touched; payloads are streamed into a temporary file beside the
// destination (".<name>.<UUID>.tmp", created exclusively), header and index are written last,
// the file is synced and then renamed over the destination, and the folder is synced. The
// destination is never rewritten in place, so a reader that has it mapped never sees it change.
class LumoraWeightArchiveWriter {
 public:
  // Throws `invalidHeader` ("Invalid model revision", "Chunk size must be positive") or
  // `invalidAlignment`.
  LumoraWeightArchiveWriter(std::string modelRevision, std::uint32_t payloadAlignment, std::int64_t maximumChunkSize);

  const std::string& modelRevision() const { return modelRevision_; }
  std::uint32_t payloadAlignment() const { return payloadAlignment_; }
  std::int64_t maximumChunkSize() const { return maximumChunkSize_; }

  // One input while writing: its checked name bytes, resolved alignment and assigned offset.
  struct Prepared {
    const LumoraWeightArchiveTensorInput* input;
    std::string nameBytes;
    std::uint32_t alignment;
    std::uint64_t payloadOffset = 0;
  };

  // Producers are called on this thread, one input after another in name order. Throws only
  // `LumoraWeightArchiveError`; other failures while writing (including a producer's own
  // errors) become `io` with the temporary path and EIO. On failure before the rename the
  // temporary file is removed and the destination is untouched.
  void write(std::span<const LumoraWeightArchiveTensorInput> inputs, const std::filesystem::path& destination) const;

 private:
  std::string modelRevision_;
  std::uint32_t payloadAlignment_;
  std::int64_t maximumChunkSize_;
};

}  // namespace LumoraWeights
