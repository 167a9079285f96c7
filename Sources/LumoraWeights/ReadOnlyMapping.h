#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Platform/Foundation/MappedFile.h"

namespace LumoraWeights {

// The read-only private mapping of one whole archive. Held by `std::shared_ptr`; the last
// owner unmaps all `count()` bytes.
class ReadOnlyMapping {
 public:
  // Throws `LumoraWeightArchiveError::io` with the path: the system's error number when
  // opening, the status call or mapping fails, EINVAL for an empty file.
  static std::shared_ptr<const ReadOnlyMapping> open(const std::filesystem::path& url);

  std::int64_t count() const { return static_cast<std::int64_t>(file_.size()); }
  const std::uint8_t* address() const { return file_.data(); }
  std::span<const std::uint8_t> bytes() const { return file_.bytes(); }

  explicit ReadOnlyMapping(Platform::MappedFile file) : file_(std::move(file)) {}

 private:
  Platform::MappedFile file_;
};

}  // namespace LumoraWeights
