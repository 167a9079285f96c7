#pragma once
// Every intermediate buffer of a transformer step, allocated once for fixed token counts and
// reused by every step and request of the transformer that owns it. Buffers are labelled
// "flux.klein." plus their plan name, in shared storage.
#include <cstdint>
#include <memory>

#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraInference/FluxKlein4BTransformerAllocationPlan.h"
#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/LumoraTensorBuffer.h"

namespace mtl {
class Device;
}

namespace LumoraInference {

class FluxKlein4BTransformerWorkspace {
 public:
  using Buffer = LumoraMetal::LumoraTensorBuffer;

  // Throws FluxKlein4BWeightError (token counts, unplanned name), the projection workspace's
  // FluxKleinProjectionError or a LumoraTensorBufferError; nothing is kept then.
  FluxKlein4BTransformerWorkspace(std::shared_ptr<mtl::Device> device, int64_t imageTokens, int64_t textTokens,
                                  const FluxKlein4BArchitecture& architecture = FluxKlein4BArchitecture::klein4B());
  FluxKlein4BTransformerWorkspace(const FluxKlein4BTransformerWorkspace&) = delete;
  FluxKlein4BTransformerWorkspace& operator=(const FluxKlein4BTransformerWorkspace&) = delete;

  const int64_t imageTokens;
  const int64_t textTokens;
  const std::shared_ptr<LumoraMetal::FluxKlein4BProjectionWorkspace> projection;
  const Buffer embedding, timeHidden, vector, activatedVector, imageModulation, textModulation, singleModulation,
      finalModulation, initialText, image, text, imageNormalized, textNormalized, imageQKV, textQKV, imageAttention,
      textAttention, imageWide, textWide, imageMLP, textMLP, imageUpdate, textUpdate, joint, jointNormalized, jointWide,
      jointLinear2Input, jointUpdate, query, key, value, attention;

 private:
  struct Source {
    std::shared_ptr<mtl::Device> device;
    FluxKlein4BTransformerAllocationPlan plan;
    Buffer make(const char* name) const;
  };
  FluxKlein4BTransformerWorkspace(const Source& source, int64_t imageTokens, int64_t textTokens);
};

}  // namespace LumoraInference
