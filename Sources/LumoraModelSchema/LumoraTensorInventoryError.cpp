#include "LumoraModelSchema/LumoraTensorInventoryError.h"

namespace LumoraModelSchema {

using E = LumoraTensorInventoryError;

std::string shapeDescription(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

E E::duplicateTensor(std::string name) {
  E e(Kind::duplicateTensor, "Duplicate tensor in inventory: " + name + ".");
  e.name_ = std::move(name);
  return e;
}

E E::unknownTensor(std::string name) {
  E e(Kind::unknownTensor, "Tensor is not part of the revision-pinned inventory: " + name + ".");
  e.name_ = std::move(name);
  return e;
}

E E::wrongDType(std::string name, SafeTensorsKit::SafeTensorDType expected, SafeTensorsKit::SafeTensorDType actual) {
  E e(Kind::wrongDType, "Tensor " + name + " has dtype " + std::string(SafeTensorsKit::rawValue(actual)) + ", expected " +
                            std::string(SafeTensorsKit::rawValue(expected)) + ".");
  e.name_ = std::move(name);
  e.expectedDType_ = expected;
  e.actualDType_ = actual;
  return e;
}

E E::wrongShape(std::string name, std::vector<std::int64_t> expected, std::vector<std::int64_t> actual) {
  E e(Kind::wrongShape,
      "Tensor " + name + " has shape " + shapeDescription(actual) + ", expected " + shapeDescription(expected) + ".");
  e.name_ = std::move(name);
  e.expectedShape_ = std::move(expected);
  e.actualShape_ = std::move(actual);
  return e;
}

E E::missingRequiredTensors(std::vector<std::string> names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  E e(Kind::missingRequiredTensors, "Missing required tensors: " + joined + ".");
  e.names_ = std::move(names);
  return e;
}

E E::byteCountOverflow() { return E(Kind::byteCountOverflow, "Tensor inventory byte count overflowed UInt64."); }

}  // namespace LumoraModelSchema
