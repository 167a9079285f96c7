#include "LumoraUpscaleCore/UpscaleModel.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "LumoraQuantization/HalfPrecision.h"

namespace LumoraUpscaleCore {

std::string_view MultiArray::toString(DataType type) {
  switch (type) {
    case DataType::float16: return "Float16";
    case DataType::float32: return "Float32";
    case DataType::float64: return "Float64";
    case DataType::int32: return "Int32";
  }
  return "unknown";
}

std::size_t MultiArray::elementSize(DataType type) {
  switch (type) {
    case DataType::float16: return 2;
    case DataType::float32:
    case DataType::int32: return 4;
    case DataType::float64: return 8;
  }
  return 1;
}

namespace {
std::uint64_t elementSpan(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
  if (shape.size() != strides.size()) throw std::invalid_argument("MultiArray shape and strides differ in rank");
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 1 || strides[i] < 0) throw std::invalid_argument("MultiArray shape or stride is invalid");
    std::uint64_t reach = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape[i] - 1), static_cast<std::uint64_t>(strides[i]), &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      throw std::invalid_argument("MultiArray is too large");
    }
  }
  return last + 1;
}
}  // namespace

MultiArray::MultiArray(DataType type, std::vector<std::int64_t> shape) : type_(type), shape_(std::move(shape)) {
  strides_.assign(shape_.size(), 1);
  for (std::size_t i = shape_.size(); i-- > 1;) strides_[i - 1] = strides_[i] * shape_[i];
  storage_.assign(static_cast<std::size_t>(elementSpan(shape_, strides_)) * elementSize(type_), 0);
}

MultiArray::MultiArray(DataType type, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                       std::vector<std::uint8_t> storage)
    : type_(type), shape_(std::move(shape)), strides_(std::move(strides)), storage_(std::move(storage)) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elementSpan(shape_, strides_), elementSize(type_), &bytes) || bytes > storage_.size()) {
    throw std::invalid_argument("MultiArray storage is smaller than its shape and strides reach");
  }
}

double MultiArray::value(std::int64_t offset) const {
  const std::uint8_t* p = storage_.data() + static_cast<std::size_t>(offset) * elementSize(type_);
  switch (type_) {
    case DataType::float16: {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      return LumoraQuantization::floatFromHalfBits(h);
    }
    case DataType::float32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case DataType::float64: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    case DataType::int32: {
      std::int32_t i;
      std::memcpy(&i, p, 4);
      return i;
    }
  }
  return 0;
}

void MultiArray::setValue(std::int64_t offset, double value) {
  std::uint8_t* p = storage_.data() + static_cast<std::size_t>(offset) * elementSize(type_);
  switch (type_) {
    case DataType::float16: {
      const std::uint16_t h = LumoraQuantization::halfBitsFromFloat(static_cast<float>(value));
      std::memcpy(p, &h, 2);
      break;
    }
    case DataType::float32: {
      float f = static_cast<float>(value);
      std::memcpy(p, &f, 4);
      break;
    }
    case DataType::float64:
      std::memcpy(p, &value, 8);
      break;
    case DataType::int32: {
      auto i = static_cast<std::int32_t>(value);
      std::memcpy(p, &i, 4);
      break;
    }
  }
}

}  // namespace LumoraUpscaleCore
