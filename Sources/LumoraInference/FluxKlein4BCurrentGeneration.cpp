#include "LumoraInference/FluxKlein4BCurrentGeneration.h"

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

using Platform::Json::KeyedWriter;
using Platform::Json::Value;

std::string currentFolderJSONData(const Value& value) {
  // Re-reading into the sorted-map form orders every object's keys by their bytes. A "/" can only
  // stand inside a string in JSON text, so escaping every one of them is exact.
  const std::string text = nlohmann::json::parse(value.dump()).dump(2);
  std::string out;
  out.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

Value FluxKlein4BCurrentGeneration::Model::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("revision", revision)
      .required("variant", variant)
      .required("variantRevision", variantRevision)
      .take();
}

Value FluxKlein4BCurrentGeneration::SizePolicy::toJson() const {
  return KeyedWriter()
      .required("multiple", multiple)
      .required("minimum", minimum)
      .required("maximum", maximum)
      .required("hiddenResize", hiddenResize)
      .take();
}

Value FluxKlein4BCurrentGeneration::Image::toJson() const {
  return KeyedWriter("image")
      .required("recipe", recipe)
      .required("steps", steps)
      .required("guidanceScale", guidanceScale)
      .required("solver", solver)
      .required("statePrecision", statePrecision)
      .raw("sizePolicy", sizePolicy.toJson())
      .take();
}

Value FluxKlein4BCurrentGeneration::Seed::toJson() const { return KeyedWriter().required("recipe", recipe).take(); }

Value FluxKlein4BCurrentGeneration::Text::toJson() const {
  return KeyedWriter()
      .required("model", model)
      .required("precision", precision)
      .required("hiddenTaps", hiddenTaps)
      .required("hiddenWidth", hiddenWidth)
      .required("sequenceLength", sequenceLength)
      .required("padding", padding)
      .required("chatTemplateRole", chatTemplateRole)
      .required("enableThinking", enableThinking)
      .required("messages", messages)
      .required("promptTransform", promptTransform)
      .required("truncation", truncation)
      .take();
}

Value FluxKlein4BCurrentGeneration::Conditioning::toJson() const {
  return KeyedWriter()
      .required("model", model)
      .required("current", current)
      .required("protocolID", protocolID)
      .required("lane", lane)
      .required("completedBlocks", completedBlocks)
      .required("targetShape", targetShape)
      .required("inputTextSource", inputTextSource)
      .required("framing", framing)
      .required("normalization", normalization)
      .required("bos", bos)
      .required("rowAlignment", rowAlignment)
      .required("runtimeReferences", runtimeReferences)
      .required("truncation", truncation)
      .take();
}

Value FluxKlein4BCurrentGeneration::References::toJson() const {
  return KeyedWriter()
      .required("recipe", recipe)
      .required("ordering", ordering)
      .required("timeOffsets", timeOffsets)
      .required("attention", attention)
      .required("separate9BKV", separate9BKV)
      .take();
}

Value FluxKlein4BCurrentGeneration::Adapters::toJson() const {
  // Readers tell "no default adapter" by an explicit null, so the member is always there.
  return KeyedWriter()
      .required("applicationRecipe", applicationRecipe)
      .required("rank", rank)
      .required("alpha", alpha)
      .required("scaling", scaling)
      .raw("default", Value(nullptr))
      .take();
}

Value FluxKlein4BCurrentGeneration::Card::toJson() const {
  KeyedWriter w;
  w.required("schema", schema).raw("model", model.toJson()).raw("image", image.toJson()).raw("seed", seed.toJson());
  if (text) w.raw("text", text->toJson());
  if (conditioning) w.raw("conditioning", conditioning->toJson());
  w.raw("references", references.toJson()).raw("adapters", adapters.toJson());
  return w.take();
}

std::string FluxKlein4BCurrentGeneration::cardData(const FluxKlein4BGlintraAssets& assets) {
  assets.validate();
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  const std::string rng = fluxNativeNoiseRecipe();
  if (rng != assets.rngRecipe) throw FluxKlein4BWeightError("Native RNG and Glintra current recipe differ");
  Card card;
  card.model = {pin.baseModelID, assets.baseRevision, pin.variantModelID, assets.clearRevision};
  card.image.recipe = assets.generationRecipe;
  card.image.steps = pin.steps;
  card.image.guidanceScale = pin.guidanceScale;
  card.seed.recipe = rng;
  card.conditioning = Conditioning{};
  card.adapters.rank = pin.adapterRank;
  card.adapters.alpha = pin.adapterAlpha;
  return currentFolderJSONData(card.toJson());
}

}  // namespace LumoraInference
