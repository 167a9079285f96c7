#include "LumoraInference/FluxKlein4BTransformerWorkspace.h"

#include <string>

namespace LumoraInference {

FluxKlein4BTransformerWorkspace::Buffer FluxKlein4BTransformerWorkspace::Source::make(const char* name) const {
  const auto& tensor = plan.tensor(name);
  std::string label = "flux.klein.";
  label += tensor.name;
  return Buffer(device, tensor.shape(), tensor.element, mtl::ResourceOptions{}, label);
}

FluxKlein4BTransformerWorkspace::FluxKlein4BTransformerWorkspace(std::shared_ptr<mtl::Device> device,
                                                                 int64_t imageTokens, int64_t textTokens,
                                                                 const FluxKlein4BArchitecture& architecture)
    : FluxKlein4BTransformerWorkspace(
          Source{device, FluxKlein4BTransformerAllocationPlan(imageTokens, textTokens, architecture)}, imageTokens,
          textTokens) {}

// Members are made in declaration order; a throw releases the ones already made.
FluxKlein4BTransformerWorkspace::FluxKlein4BTransformerWorkspace(const Source& s, int64_t imageTokens,
                                                                 int64_t textTokens)
    : imageTokens(imageTokens),
      textTokens(textTokens),
      projection(std::make_shared<LumoraMetal::FluxKlein4BProjectionWorkspace>(
          s.device, s.plan.projection.maximumTokens, s.plan.projection.maximumColumns)),
      embedding(s.make("timestep")),
      timeHidden(s.make("time-hidden")),
      vector(s.make("time-vector")),
      activatedVector(s.make("activated-vector")),
      imageModulation(s.make("image-modulation")),
      textModulation(s.make("text-modulation")),
      singleModulation(s.make("single-modulation")),
      finalModulation(s.make("final-modulation")),
      initialText(s.make("initial-text")),
      image(s.make("image")),
      text(s.make("text")),
      imageNormalized(s.make("image-normalized")),
      textNormalized(s.make("text-normalized")),
      imageQKV(s.make("image-qkv")),
      textQKV(s.make("text-qkv")),
      imageAttention(s.make("image-attention")),
      textAttention(s.make("text-attention")),
      imageWide(s.make("image-wide")),
      textWide(s.make("text-wide")),
      imageMLP(s.make("image-mlp")),
      textMLP(s.make("text-mlp")),
      imageUpdate(s.make("image-update")),
      textUpdate(s.make("text-update")),
      joint(s.make("joint")),
      jointNormalized(s.make("joint-normalized")),
      jointWide(s.make("joint-wide")),
      jointLinear2Input(s.make("joint-linear2-input")),
      jointUpdate(s.make("joint-update")),
      query(s.make("query")),
      key(s.make("key")),
      value(s.make("value")),
      attention(s.make("attention")) {}

}  // namespace LumoraInference
