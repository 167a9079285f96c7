#pragma once
// The GPU side of the checked FLUX weights: one projection per linear (BF16, or ConvRot int8
// with its row scales), and one 128-value BF16 buffer per Q/K norm scale, all on the device of
// one kernel library. Names are the checkpoint's without the "model.diffusion_model." prefix.
#include <map>
#include <memory>
#include <string>

#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraMetal/FluxKlein4BMetalProjection.h"
#include "LumoraMetal/Metal4KernelLibrary.h"

namespace mtl {
class Buffer;
}

namespace LumoraInference {

class FluxKlein4BWeights;

struct FluxKlein4BProjectionWeights {
  std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library;
  std::map<std::string, std::shared_ptr<LumoraMetal::FluxKlein4BMetalProjection>> projections;
  std::map<std::string, std::shared_ptr<mtl::Buffer>> norms;
  FluxKlein4BArchitecture architecture = FluxKlein4BArchitecture::klein4B();

  // Uploads every projection and norm of `weights` to the library's device. Throws the
  // projection layer's or the device's error.
  static FluxKlein4BProjectionWeights upload(const FluxKlein4BWeights& weights,
                                             std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library);
};

}  // namespace LumoraInference
