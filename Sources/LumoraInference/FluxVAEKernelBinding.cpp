#include "LumoraInference/FluxVAEKernelBinding.h"

namespace LumoraInference {

FluxVAEKernelImplementation fluxVAEKernelImplementation(const std::string&, const mtl::Device&) {
  return FluxVAEKernelImplementation::openCL;
}

}  // namespace LumoraInference
