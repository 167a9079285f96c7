#pragma once
// Where each VAE kernel name finds its implementation on a device. This is the one place that
// decides it. On a CPU device that runs native kernels, the convolutions and the attention run
// as the GPU layer's performance primitives (oneDNN) and the group normalisation, SiLU and
// addition as native element-wise steps computing what their kernels compute; every other
// device, and every other name, runs the VAE's own OpenCL C kernel of that name.
#include <string>

#include "Platform/Metal/MatrixMultiplication.h"

namespace mtl {
class Device;
}

namespace LumoraInference {

enum class FluxVAEKernelImplementation {
  openCL,           // the kernel of that name in the VAE's compiled library
  nativePrimitive,  // a native implementation bound to that name for the device
};

// Whether `kernel` has a native implementation at all (the convolutions, the attention pair,
// the group normalisations, SiLU and addition).
bool fluxVAEKernelHasNativeForm(const std::string& kernel);

// `preference` automatic: native where the device runs native kernels; kernel: the OpenCL C
// kernel everywhere; native: the native form wherever the name has one (the caller must check
// that the device can run it).
FluxVAEKernelImplementation fluxVAEKernelImplementation(
    const std::string& kernel, const mtl::Device& device,
    mtl::PrimitiveImplementation preference = mtl::PrimitiveImplementation::automatic);

}  // namespace LumoraInference
