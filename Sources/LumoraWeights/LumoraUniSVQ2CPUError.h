#pragma once
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraWeights {

// Failures of the UniSVQ2 projection container and its CPU reference. Facts only: callers
// build the sentence. `what()` is a short technical text such as "invalidPlane(codes)".
class LumoraUniSVQ2CPUError : public LumoraCore::Error {
 public:
  enum class Kind {
    invalidPlane,      // a required plane is missing or has the wrong dtype, shape or byte count
    unsupportedDType,  // kept for callers; nothing here raises it
    invalidContainer,  // the container's framing is wrong
    invalidShape,      // the projection's or the input's dimensions are wrong
    invalidPayload,    // plane values or placement, the metadata, or an output are wrong
  };

  static LumoraUniSVQ2CPUError invalidPlane(std::string name);
  static LumoraUniSVQ2CPUError unsupportedDType(std::string dtype);
  static LumoraUniSVQ2CPUError invalidContainer();
  static LumoraUniSVQ2CPUError invalidShape();
  static LumoraUniSVQ2CPUError invalidPayload();

  Kind kind() const { return kind_; }
  // The plane name of `invalidPlane`, the dtype of `unsupportedDType`; empty otherwise.
  const std::string& name() const { return name_; }
  bool operator==(const LumoraUniSVQ2CPUError& other) const { return kind_ == other.kind_ && name_ == other.name_; }

 private:
  LumoraUniSVQ2CPUError(Kind kind, std::string text, std::string name)
      : LumoraCore::Error(std::move(text)), kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

}  // namespace LumoraWeights
