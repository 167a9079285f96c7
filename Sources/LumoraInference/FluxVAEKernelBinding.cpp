#include "LumoraInference/FluxVAEKernelBinding.h"

#include <set>

#include "Platform/Metal/Device.h"

namespace LumoraInference {

bool fluxVAEKernelHasNativeForm(const std::string& kernel) {
  static const std::set<std::string> names{
      "lumora_conv2d_bf16",
      "flux_vae_conv2d_k1_bf16",
      "flux_vae_conv2d_k3_bf16",
      "flux_vae_conv2d_k3_up2_bf16",
      "flux_vae_conv2d_k3_patch_bf16",
      "flux_vae_conv2d_k3_patch_up2_bf16",
      "flux_vae_transpose512_bf16",
      "flux_vae_attention512_bf16",
      "flux_vae_group_norm_stats_g8",
      "flux_vae_group_norm_finalize",
      "flux_vae_group_norm_apply_bf16",
      "flux_vae_group_norm_apply_silu_bf16",
      "lumora_group_norm_bf16",
      "lumora_silu_bf16",
      "lumora_add_bf16",
  };
  return names.contains(kernel);
}

FluxVAEKernelImplementation fluxVAEKernelImplementation(const std::string& kernel, const mtl::Device& device,
                                                        mtl::PrimitiveImplementation preference) {
  if (!fluxVAEKernelHasNativeForm(kernel)) return FluxVAEKernelImplementation::openCL;
  switch (preference) {
    case mtl::PrimitiveImplementation::kernel: return FluxVAEKernelImplementation::openCL;
    case mtl::PrimitiveImplementation::native: return FluxVAEKernelImplementation::nativePrimitive;
    case mtl::PrimitiveImplementation::automatic: break;
  }
  return device.isCPU() && device.supportsNativeKernels() ? FluxVAEKernelImplementation::nativePrimitive
                                                          : FluxVAEKernelImplementation::openCL;
}

}  // namespace LumoraInference
