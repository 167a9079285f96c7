#include "LumoraWeights/LumoraUniSVQ2CPUError.h"

namespace LumoraWeights {

LumoraUniSVQ2CPUError LumoraUniSVQ2CPUError::invalidPlane(std::string name) {
  return LumoraUniSVQ2CPUError(Kind::invalidPlane, "invalidPlane(" + name + ")", name);
}
LumoraUniSVQ2CPUError LumoraUniSVQ2CPUError::unsupportedDType(std::string dtype) {
  return LumoraUniSVQ2CPUError(Kind::unsupportedDType, "unsupportedDType(" + dtype + ")", dtype);
}
LumoraUniSVQ2CPUError LumoraUniSVQ2CPUError::invalidContainer() {
  return LumoraUniSVQ2CPUError(Kind::invalidContainer, "invalidContainer", {});
}
LumoraUniSVQ2CPUError LumoraUniSVQ2CPUError::invalidShape() {
  return LumoraUniSVQ2CPUError(Kind::invalidShape, "invalidShape", {});
}
LumoraUniSVQ2CPUError LumoraUniSVQ2CPUError::invalidPayload() {
  return LumoraUniSVQ2CPUError(Kind::invalidPayload, "invalidPayload", {});
}

}  // namespace LumoraWeights
