#pragma once
// A shaped GPU buffer: exactly the bytes its shape and element kind need, labelled, with
// checked host copies. `write` and `read` touch the contents directly: use them only on
// buffers with shared storage.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "LumoraCore/Error.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Types.h"

namespace mtl {
class Device;
}

namespace LumoraMetal {

enum class LumoraTensorElement { bfloat16, float16, float32, int8, uint8, uint32 };

int64_t byteWidth(LumoraTensorElement element);

// The tensor buffer's error; it has no sentence of its own (what() is a short technical text).
class LumoraTensorBufferError : public LumoraCore::Error {
 public:
  enum class Kind { invalidShape, allocationFailed, byteCountMismatch };

  static LumoraTensorBufferError invalidShape(std::vector<int64_t> shape);
  static LumoraTensorBufferError allocationFailed(int64_t bytes);
  static LumoraTensorBufferError byteCountMismatch(int64_t expected, int64_t actual);

  Kind kind() const { return kind_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  int64_t bytes() const { return bytes_; }
  int64_t expected() const { return expected_; }
  int64_t actual() const { return actual_; }
  bool operator==(const LumoraTensorBufferError& other) const;

 private:
  LumoraTensorBufferError(Kind kind, std::string text) : LumoraCore::Error(std::move(text)), kind_(kind) {}

  Kind kind_;
  std::vector<int64_t> shape_;
  int64_t bytes_ = 0;
  int64_t expected_ = 0;
  int64_t actual_ = 0;
};

class LumoraTensorBuffer {
 public:
  // Allocates a buffer of exactly byteCount() bytes with `options` and labels it. Throws
  // LumoraTensorBufferError: invalidShape for an empty shape, a dimension below 1, or a byte
  // count beyond 64 bits; allocationFailed when the device gives no buffer.
  LumoraTensorBuffer(std::shared_ptr<mtl::Device> device, std::vector<int64_t> shape, LumoraTensorElement element,
                     mtl::ResourceOptions options, std::optional<std::string> label);

  const std::vector<int64_t>& shape() const { return shape_; }
  LumoraTensorElement element() const { return element_; }
  const std::shared_ptr<mtl::Buffer>& buffer() const { return buffer_; }
  int64_t byteCount() const { return byteCount_; }

  // Copies `values` to the start of the contents; their byte size must equal byteCount()
  // (the element kind is not compared). Throws byteCountMismatch; nothing is copied then.
  template <class T>
  void write(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto bytes = static_cast<int64_t>(values.size() * sizeof(T));
    if (bytes != byteCount_) throw LumoraTensorBufferError::byteCountMismatch(byteCount_, bytes);
    std::memcpy(contents(), values.data(), values.size() * sizeof(T));
  }
  template <class T>
  void write(const std::vector<T>& values) {
    write(std::span<const T>(values));
  }

  // The contents as byteCount() / sizeof(T) values; byteCount() must be a multiple of sizeof(T).
  template <class T>
  std::vector<T> read() const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (byteCount_ % static_cast<int64_t>(sizeof(T)) != 0) {
      throw LumoraTensorBufferError::byteCountMismatch(byteCount_, static_cast<int64_t>(sizeof(T)));
    }
    std::vector<T> values(static_cast<size_t>(byteCount_) / sizeof(T));
    std::memcpy(values.data(), contents(), static_cast<size_t>(byteCount_));
    return values;
  }

 private:
  // The host contents; throws when the buffer's storage is not host-addressable.
  void* contents() const;

  std::vector<int64_t> shape_;
  LumoraTensorElement element_;
  int64_t byteCount_ = 0;
  std::shared_ptr<mtl::Buffer> buffer_;
};

}  // namespace LumoraMetal
