#include "LumoraMetal/LumoraTensorBuffer.h"

#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

int64_t byteWidth(LumoraTensorElement element) {
  switch (element) {
    case LumoraTensorElement::bfloat16:
    case LumoraTensorElement::float16: return 2;
    case LumoraTensorElement::float32:
    case LumoraTensorElement::uint32: return 4;
    case LumoraTensorElement::int8:
    case LumoraTensorElement::uint8: return 1;
  }
  return 1;
}

LumoraTensorBufferError LumoraTensorBufferError::invalidShape(std::vector<int64_t> shape) {
  LumoraTensorBufferError error(Kind::invalidShape, "LumoraTensorBufferError.invalidShape(" + shapeText(shape) + ")");
  error.shape_ = std::move(shape);
  return error;
}

LumoraTensorBufferError LumoraTensorBufferError::allocationFailed(int64_t bytes) {
  LumoraTensorBufferError error(Kind::allocationFailed,
                                "LumoraTensorBufferError.allocationFailed(bytes: " + std::to_string(bytes) + ")");
  error.bytes_ = bytes;
  return error;
}

LumoraTensorBufferError LumoraTensorBufferError::byteCountMismatch(int64_t expected, int64_t actual) {
  LumoraTensorBufferError error(Kind::byteCountMismatch, "LumoraTensorBufferError.byteCountMismatch(expected: " +
                                                             std::to_string(expected) + ", actual: " +
                                                             std::to_string(actual) + ")");
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

bool LumoraTensorBufferError::operator==(const LumoraTensorBufferError& other) const {
  return kind_ == other.kind_ && shape_ == other.shape_ && bytes_ == other.bytes_ && expected_ == other.expected_ &&
         actual_ == other.actual_;
}

LumoraTensorBuffer::LumoraTensorBuffer(std::shared_ptr<mtl::Device> device, std::vector<int64_t> shape,
                                       LumoraTensorElement element, mtl::ResourceOptions options,
                                       std::optional<std::string> label)
    : shape_(std::move(shape)), element_(element) {
  if (shape_.empty()) throw LumoraTensorBufferError::invalidShape(shape_);
  int64_t count = byteWidth(element);
  for (int64_t dimension : shape_) {
    // A byte count beyond 64 bits cannot be allocated either; it is refused as a shape.
    if (dimension < 1 || __builtin_mul_overflow(count, dimension, &count)) {
      throw LumoraTensorBufferError::invalidShape(shape_);
    }
  }
  byteCount_ = count;
  try {
    buffer_ = device->makeBuffer(static_cast<uint64_t>(byteCount_), options);
  } catch (const mtl::Error&) {
    throw LumoraTensorBufferError::allocationFailed(byteCount_);
  }
  buffer_->setLabel(label.value_or(std::string()));
}

void* LumoraTensorBuffer::contents() const {
  void* contents = buffer_->contents();
  if (contents == nullptr) {
    throw mtl::Error::layer(mtl::ErrorCode::invalidState, "LumoraTensorBuffer",
                            "the buffer's storage is not addressable by the host");
  }
  return contents;
}

}  // namespace LumoraMetal
