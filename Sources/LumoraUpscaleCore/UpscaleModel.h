#pragma once
// The upscaling network's interface: named multi-arrays in, named multi-arrays out. The network
// itself (a Real-ESRGAN x2 model) is supplied by whoever loads the model pack.
//
// Contract: the input feature "input" is float32, shape 1 x 3 x 522 x 522 (batch, R/G/B, row,
// column), values in 0..1; each output is four-dimensional (batch, channel, row, column), of
// float16, float32 or float64, covering at least twice the tile fed in, and is read through its
// own strides.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace LumoraUpscaleCore {

class MultiArray {
 public:
  enum class DataType { float16, float32, float64, int32 };
  static std::string_view toString(DataType type);
  static std::size_t elementSize(DataType type);

  // Zeroed, with row-major strides.
  MultiArray(DataType type, std::vector<std::int64_t> shape);
  // Over existing storage with explicit strides (in elements). Throws std::invalid_argument when
  // an element the shape and strides reach lies outside the storage.
  MultiArray(DataType type, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
             std::vector<std::uint8_t> storage);

  DataType dataType() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  std::uint8_t* data() { return storage_.data(); }
  const std::uint8_t* data() const { return storage_.data(); }

  // Element at a linear element offset (the sum of index x stride), converted to double.
  double value(std::int64_t offset) const;
  void setValue(std::int64_t offset, double value);

 private:
  DataType type_;
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  std::vector<std::uint8_t> storage_;
};

using FeatureDictionary = std::map<std::string, MultiArray>;

class UpscaleModel {
 public:
  virtual ~UpscaleModel() = default;
  virtual std::vector<std::string> outputNames() const = 0;
  // Runs the network; failures are thrown as they are.
  virtual FeatureDictionary predict(const FeatureDictionary& inputs) = 0;
};

}  // namespace LumoraUpscaleCore
