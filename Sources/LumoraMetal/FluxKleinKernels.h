#pragma once
// What the FLUX Klein projections and operators share about their kernels: the kernel library
// they come from, the layer's logical SIMD width, and the choice, per device, between the
// kernels' OpenCL C sources and their native implementations (see FluxKleinNativeKernels.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mtl {
class ComputePipelineState;
class Device;
}  // namespace mtl

namespace LumoraMetal {

class Metal4KernelLibrary;

// The three kernel sources of the FLUX Klein transformer.
inline const std::vector<std::string>& fluxKleinKernelResources() {
  static const std::vector<std::string> resources{"LumoraFluxKleinProjection", "LumoraFluxKleinModel",
                                                  "LumoraFluxKleinAttention"};
  return resources;
}

// The FLUX kernel library, compiled with IEEE arithmetic: the numerics flag must see every
// infinity and NaN, so neither fast-math nor finite-math options are ever used. On a CPU device
// that runs native kernels it also binds the native implementations (once per device).
std::shared_ptr<Metal4KernelLibrary> makeFluxKleinKernelLibrary(std::shared_ptr<mtl::Device> device);

// Every FLUX kernel is written for 32-lane SIMD groups. OpenCL offers no sub-groups on our
// devices, so the width is the layer's logical constant: the kernels reduce through local memory
// and make no assumption the constant could break.
inline constexpr int64_t kFluxSimdWidth = 32;
int64_t fluxThreadExecutionWidth(const mtl::ComputePipelineState& pipeline);

// How the FLUX kernels run on a device.
enum class FluxKernelImplementation {
  openCL,  // their OpenCL C sources, dispatched like every kernel
  native,  // their native implementations over the buffers' host memory (CPU devices)
};

// The names of the kernels with a native implementation: every FLUX kernel. The matrix kernels
// (both projection families in their narrow and wide forms, and the joint attention) run as
// the GPU layer's matrix product and attention; the others as host loops.
const std::vector<std::string>& fluxNativeKernelNames();
bool fluxHasNativeImplementation(std::string_view kernel);

// Which implementation a dispatch of `kernel` runs on `device`: native when the device runs
// native kernels and the FLUX native kernels are bound on it.
FluxKernelImplementation fluxKernelImplementation(const mtl::Device& device, std::string_view kernel);

// Tuning of the native implementations.
struct FluxNativeTuning {
  // Keys per block of the native attention; 0: the GPU layer's default.
  int64_t keyBlock = 0;
};

// Binds the native implementations of every FLUX kernel on `device` (native) or removes them
// (openCL). makeFluxKleinKernelLibrary binds them on CPU devices that run native kernels; the
// choice holds for every library and runtime on the device and applies to dispatches recorded
// afterwards. Throws mtl::Error (unsupported) for native on any other device.
void setFluxKernelImplementation(const std::shared_ptr<mtl::Device>& device, FluxKernelImplementation implementation,
                                 FluxNativeTuning tuning = {});

}  // namespace LumoraMetal
