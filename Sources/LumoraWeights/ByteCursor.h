#pragma once
// Module-internal: a little-endian reader over a byte range of untrusted input. Every read is
// checked against the range's end and throws the caller's "truncated" error when it would pass it.
#include <cstdint>
#include <span>
#include <string>

namespace LumoraWeights {

template <class Error>
class ByteCursor {
 public:
  // Reads bytes[position ..< end]; `end` must not exceed bytes.size().
  ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t position, std::uint64_t end, Error truncated)
      : bytes_(bytes), position_(position), end_(end), truncated_(std::move(truncated)) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return end_ - position_; }

  std::span<const std::uint8_t> bytes(std::uint64_t count) {
    require(count);
    auto out = bytes_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
    position_ += count;
    return out;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  void skip(std::uint64_t count) {
    require(count);
    position_ += count;
  }

 private:
  void require(std::uint64_t count) const {
    if (count > end_ - position_) throw truncated_;
  }
  std::uint64_t little(int count) {
    require(static_cast<std::uint64_t>(count));
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes_[static_cast<std::size_t>(position_) + static_cast<std::size_t>(i)];
    position_ += static_cast<std::uint64_t>(count);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_;
  std::uint64_t end_;
  Error truncated_;
};

}  // namespace LumoraWeights
