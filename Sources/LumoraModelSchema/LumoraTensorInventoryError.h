#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "SafeTensorsKit/SafeTensorDType.h"

namespace LumoraModelSchema {

// The first discrepancy between a weight file's tensors and its schema, as one sentence.
class LumoraTensorInventoryError : public LumoraCore::Error {
 public:
  enum class Kind { duplicateTensor, unknownTensor, wrongDType, wrongShape, missingRequiredTensors, byteCountOverflow };

  static LumoraTensorInventoryError duplicateTensor(std::string name);
  static LumoraTensorInventoryError unknownTensor(std::string name);
  static LumoraTensorInventoryError wrongDType(std::string name, SafeTensorsKit::SafeTensorDType expected,
                                               SafeTensorsKit::SafeTensorDType actual);
  static LumoraTensorInventoryError wrongShape(std::string name, std::vector<std::int64_t> expected,
                                               std::vector<std::int64_t> actual);
  static LumoraTensorInventoryError missingRequiredTensors(std::vector<std::string> names);
  static LumoraTensorInventoryError byteCountOverflow();

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  SafeTensorsKit::SafeTensorDType expectedDType() const { return expectedDType_; }
  SafeTensorsKit::SafeTensorDType actualDType() const { return actualDType_; }
  const std::vector<std::int64_t>& expectedShape() const { return expectedShape_; }
  const std::vector<std::int64_t>& actualShape() const { return actualShape_; }
  const std::vector<std::string>& names() const { return names_; }

  bool operator==(const LumoraTensorInventoryError& other) const {
    return kind_ == other.kind_ && name_ == other.name_ && expectedDType_ == other.expectedDType_ &&
           actualDType_ == other.actualDType_ && expectedShape_ == other.expectedShape_ &&
           actualShape_ == other.actualShape_ && names_ == other.names_;
  }

 private:
  LumoraTensorInventoryError(Kind kind, std::string message) : LumoraCore::Error(std::move(message)), kind_(kind) {}

  Kind kind_;
  std::string name_;
  SafeTensorsKit::SafeTensorDType expectedDType_ = SafeTensorsKit::SafeTensorDType::bf16;
  SafeTensorsKit::SafeTensorDType actualDType_ = SafeTensorsKit::SafeTensorDType::bf16;
  std::vector<std::int64_t> expectedShape_;
  std::vector<std::int64_t> actualShape_;
  std::vector<std::string> names_;
};

// "[2560, 9728]".
std::string shapeDescription(const std::vector<std::int64_t>& shape);

}  // namespace LumoraModelSchema
