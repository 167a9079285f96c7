#pragma once
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraInference {

// The error of the text encoder's buffer makers: the device refused a buffer. It carries the
// byte length asked for and the label the buffer was to carry, and no sentence of its own.
class LumoraInferenceBufferError : public LumoraCore::Error {
 public:
  enum class Kind { allocationFailed };

  static LumoraInferenceBufferError allocationFailed(std::int64_t bytes, std::string label);

  Kind kind() const { return kind_; }
  std::int64_t bytes() const { return bytes_; }
  const std::string& label() const { return label_; }

  bool operator==(const LumoraInferenceBufferError& other) const {
    return kind_ == other.kind_ && bytes_ == other.bytes_ && label_ == other.label_;
  }

 private:
  LumoraInferenceBufferError(std::int64_t bytes, std::string label);

  Kind kind_ = Kind::allocationFailed;
  std::int64_t bytes_;
  std::string label_;
};

}  // namespace LumoraInference
