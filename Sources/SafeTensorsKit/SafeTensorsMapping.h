#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "Platform/Foundation/MappedFile.h"
#include "SafeTensorsKit/HalfOpenRange.h"
#include "SafeTensorsKit/SafeTensorsError.h"

namespace SafeTensorsKit {

class SafeTensorsMapping;

// A read-only window on a mapped file that keeps the mapping alive by itself, so it stays
// valid after the file value that produced it is gone. Cheap to copy; safe to hand between threads.
class MappedBytes {
 public:
  MappedBytes() = default;
  const std::uint8_t* data() const { return span_.data(); }
  std::size_t size() const { return span_.size(); }
  bool empty() const { return span_.empty(); }
  std::span<const std::uint8_t> span() const { return span_; }
  const std::uint8_t* begin() const { return span_.data(); }
  const std::uint8_t* end() const { return span_.data() + span_.size(); }

 private:
  friend class SafeTensorsMapping;
  MappedBytes(std::shared_ptr<const SafeTensorsMapping> owner, std::span<const std::uint8_t> span)
      : owner_(std::move(owner)), span_(span) {}

  std::shared_ptr<const SafeTensorsMapping> owner_;
  std::span<const std::uint8_t> span_;
};

// One read-only mapping of a whole safetensors file, shared by every copy of the file value
// and every byte view cut from it; the last owner unmaps. Always held by `std::shared_ptr`.
class SafeTensorsMapping : public std::enable_shared_from_this<SafeTensorsMapping> {
 public:
  // Throws `SafeTensorsError` (`fileOpenFailed`, `fileStatFailed`, `mappingFailed`).
  static std::shared_ptr<const SafeTensorsMapping> open(const std::filesystem::path& url);

  std::int64_t count() const { return static_cast<std::int64_t>(file_.size()); }
  std::span<const std::uint8_t> storage() const { return file_.bytes(); }

  // The file bytes `range` (absolute offsets). Throws `invalidDataRange` unless 0 <= lower <= upper <= count.
  MappedBytes data(HalfOpenRange<std::int64_t> range) const;

  // Calls `body` with the bytes of `range`; the span is valid only during the call. Throws
  // `invalidDataRange` as `data`; the body's own errors pass through.
  template <class Body>
  auto withBytes(HalfOpenRange<std::int64_t> range, Body&& body) const
      -> std::invoke_result_t<Body, std::span<const std::uint8_t>> {
    return std::forward<Body>(body)(checkedSpan(range));
  }

 private:
  explicit SafeTensorsMapping(Platform::MappedFile file) : file_(std::move(file)) {}
  std::span<const std::uint8_t> checkedSpan(HalfOpenRange<std::int64_t> range) const;

  Platform::MappedFile file_;
};

}  // namespace SafeTensorsKit
