#pragma once
// What the FLUX Klein projections and operators share about their kernels: the kernel library
// they come from, the layer's logical SIMD width, and the seam that decides, per device and
// kernel name, whether a matrix kernel runs as its OpenCL C source or as a native
// implementation over the buffers' memory (oneDNN on CPU devices).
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
struct Metal4DispatchOperation;

// The three kernel sources of the FLUX Klein transformer.
inline const std::vector<std::string>& fluxKleinKernelResources() {
  static const std::vector<std::string> resources{"LumoraFluxKleinProjection", "LumoraFluxKleinModel",
                                                  "LumoraFluxKleinAttention"};
  return resources;
}

// The FLUX kernel library, compiled with IEEE arithmetic: the numerics flag must see every
// infinity and NaN, so neither fast-math nor finite-math options are ever used.
std::shared_ptr<Metal4KernelLibrary> makeFluxKleinKernelLibrary(std::shared_ptr<mtl::Device> device);

// Every FLUX kernel is written for 32-lane SIMD groups. OpenCL offers no sub-groups on our
// devices, so the width is the layer's logical constant: the kernels reduce through local memory
// and make no assumption the constant could break.
inline constexpr int64_t kFluxSimdWidth = 32;
int64_t fluxThreadExecutionWidth(const mtl::ComputePipelineState& pipeline);

// How a matrix kernel of the FLUX operators runs.
enum class FluxKernelImplementation {
  openCL,  // its OpenCL C source, dispatched like every kernel
  native,  // the native implementation (oneDNN over the buffers' host memory)
};

// The names of the kernels with a native implementation: both projection families in their
// narrow and wide forms, and the joint attention.
const std::vector<std::string>& fluxNativeKernelNames();
bool fluxHasNativeImplementation(std::string_view kernel);

// The binding seam: which implementation the dispatch of `kernel` uses on `device`. Native only
// where the device runs host functions in queue order and the commit path can carry them as
// operations; until then every kernel dispatches its OpenCL C source.
FluxKernelImplementation fluxKernelImplementation(const mtl::Device& device, std::string_view kernel);

// Runs `operation` (built by a FLUX projection or operator for a kernel with a native
// implementation) on the host over its buffers' memory, synchronously, with the same bindings,
// parameter record and numerics flag as the kernel. Weights of BF16 projections are packed once
// per weight buffer and kept while that buffer lives. Throws FluxKleinProjectionError for an
// operation of another kernel or buffers without host memory.
// Block sizes of the native attention (rows of queries and of keys per step).
struct FluxNativeTuning {
  int64_t queryBlock = 256;
  int64_t keyBlock = 512;
};
void runFluxNativeOperation(const Metal4DispatchOperation& operation, FluxNativeTuning tuning = {});

}  // namespace LumoraMetal
