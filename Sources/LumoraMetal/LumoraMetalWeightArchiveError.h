#pragma once
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraMetal {

// Failures of mapping archive entries onto the GPU. The cases carry facts (the stored name, a
// byte count) and no sentence; `what()` is a short technical text. Equality is case plus payload.
class LumoraMetalWeightArchiveError : public LumoraCore::Error {
 public:
  enum class Kind {
    emptyTensor,                 // a zero-length payload, or a tensor view of an unsuitable entry
    lengthOverflow,              // a negative length, or one that cannot be rounded to whole pages
    noCopyBufferCreationFailed,  // neither a no-copy nor a copied buffer, or no tensor view
  };

  static LumoraMetalWeightArchiveError emptyTensor(std::string name);
  static LumoraMetalWeightArchiveError lengthOverflow(std::string name);
  static LumoraMetalWeightArchiveError noCopyBufferCreationFailed(std::string name, std::int64_t byteCount);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // The byte count of noCopyBufferCreationFailed, else 0.
  std::int64_t byteCount() const { return byteCount_; }

  bool operator==(const LumoraMetalWeightArchiveError& other) const {
    return kind_ == other.kind_ && name_ == other.name_ && byteCount_ == other.byteCount_;
  }

 private:
  LumoraMetalWeightArchiveError(Kind kind, std::string name, std::int64_t byteCount, std::string description);

  Kind kind_;
  std::string name_;
  std::int64_t byteCount_ = 0;
};

}  // namespace LumoraMetal
