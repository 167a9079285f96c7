#include "LumoraMetal/FluxKleinKernels.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "LumoraMetal/FluxKleinNativeKernels.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

std::shared_ptr<Metal4KernelLibrary> makeFluxKleinKernelLibrary(std::shared_ptr<mtl::Device> device) {
  mtl::CompileOptions options;
  options.mathMode = mtl::MathMode::safe;
  auto library = Metal4KernelLibrary::make(device, fluxKleinKernelResources(), options);
  if (device && device->isCPU() && device->supportsNativeKernels()) {
    // Bound with the first library only, so that a later choice (setFluxKernelImplementation)
    // holds for libraries made after it.
    static auto* lock = new std::mutex();
    static auto* bound = new std::set<const mtl::Device*>();
    std::lock_guard guard(*lock);
    if (bound->insert(device.get()).second) bindFluxKleinNativeKernels(device, 0);
  }
  return library;
}

int64_t fluxThreadExecutionWidth(const mtl::ComputePipelineState&) { return kFluxSimdWidth; }

const std::vector<std::string>& fluxNativeKernelNames() {
  static const std::vector<std::string> names{
      "flux_klein_bf16_projection",   "flux_klein_bf16_projection_64x128_4_g16",
      "flux_klein_w8a8_projection",   "flux_klein_w8a8_projection_64x128_4_g16",
      "flux_klein_rotate_quantize_rows", "flux_klein_joint_attention_staged8",
      "flux_klein_modulated_norm",    "flux_klein_silu",
      "flux_klein_swiglu",            "flux_klein_gated_residual",
      "flux_klein_copy_rows",         "flux_klein_qk_norm_rope",
      "flux_klein_timestep_embedding",
  };
  return names;
}

bool fluxHasNativeImplementation(std::string_view kernel) {
  const auto& names = fluxNativeKernelNames();
  return std::find(names.begin(), names.end(), kernel) != names.end();
}

FluxKernelImplementation fluxKernelImplementation(const mtl::Device& device, std::string_view kernel) {
  if (device.supportsNativeKernels() && fluxHasNativeImplementation(kernel) &&
      device.nativeKernel(std::string(kernel)) != nullptr) {
    return FluxKernelImplementation::native;
  }
  return FluxKernelImplementation::openCL;
}

void setFluxKernelImplementation(const std::shared_ptr<mtl::Device>& device, FluxKernelImplementation implementation,
                                 FluxNativeTuning tuning) {
  if (!device) throw mtl::Error::layer(mtl::ErrorCode::invalidArgument, "setFluxKernelImplementation", "no device");
  if (implementation == FluxKernelImplementation::native) {
    bindFluxKleinNativeKernels(device, tuning.keyBlock);
  } else {
    unbindFluxKleinNativeKernels(*device);
  }
}

}  // namespace LumoraMetal
