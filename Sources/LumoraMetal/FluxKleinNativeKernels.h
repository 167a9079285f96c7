#pragma once
// The native implementations of the FLUX Klein kernels, bound by kernel name on devices that
// run native kernels (Device::bindNativeKernel). Operators keep building the same dispatch
// operations; the device then runs each dispatch natively, in queue order, over the same
// bindings and parameter record:
//   - the BF16 projections (narrow and wide) as the GPU layer's matrix product, with the
//     weights packed once per weight buffer, followed by a pass that raises the numerics flag
//     on a non-finite result;
//   - the W8A8 projections as the layer's int8 x int8 -> int32 product (weights packed once),
//     then the kernel's epilogue (activation scale per token row, weight scale per output row,
//     BF16, numerics flag) in one pass: the integer sums are exact, so the result is the
//     OpenCL kernel's bit for bit;
//   - the joint attention as the layer's attention (blocked over keys, running softmax), with
//     the same flag pass over its inputs and result;
//   - the rotate-quantise and the elementwise operators as host loops that repeat the OpenCL
//     kernels' float steps (the rotate-quantise bit for bit).
#include <cstdint>
#include <memory>

namespace mtl {
class Device;
}

namespace LumoraMetal {

// Binds every FLUX kernel's native implementation on `device`; `keyBlock` is the native
// attention's keys per block (0: the layer's default).
void bindFluxKleinNativeKernels(const std::shared_ptr<mtl::Device>& device, int64_t keyBlock);
// Removes them: the device runs the OpenCL C kernels again.
void unbindFluxKleinNativeKernels(mtl::Device& device);

}  // namespace LumoraMetal
