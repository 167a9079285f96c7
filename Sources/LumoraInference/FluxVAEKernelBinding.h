#pragma once
// Where each VAE kernel name finds its implementation on a device. This is the one place that
// decides it: today every name runs the VAE's own OpenCL C kernel on every device. When the GPU
// layer's performance primitives are available, the convolution and attention names resolve to
// their native implementations on CPU devices here, and nothing else in the VAE changes.
#include <string>

namespace mtl {
class Device;
}

namespace LumoraInference {

enum class FluxVAEKernelImplementation {
  openCL,           // the kernel of that name in the VAE's compiled library
  nativePrimitive,  // a native implementation bound to that name for the device
};

FluxVAEKernelImplementation fluxVAEKernelImplementation(const std::string& kernel, const mtl::Device& device);

}  // namespace LumoraInference
