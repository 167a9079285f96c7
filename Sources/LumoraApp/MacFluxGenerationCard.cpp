#include "LumoraApp/MacFluxGenerationCard.h"

#include "LumoraApp/MacFluxError.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "Platform/Json/Json.h"

namespace Lumora {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;
using Card = MacFluxGenerationCard;

Card::Model Card::Model::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return {r.required<std::string>("id"), r.required<std::string>("revision"), r.required<std::string>("variant"),
          r.required<std::string>("variantRevision")};
}
Value Card::Model::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("revision", revision)
      .required("variant", variant)
      .required("variantRevision", variantRevision)
      .take();
}

Card::SizePolicy Card::SizePolicy::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return {r.required<std::int64_t>("multiple"), r.required<std::int64_t>("minimum"),
          r.required<std::int64_t>("maximum"), r.required<bool>("hiddenResize")};
}
Value Card::SizePolicy::toJson() const {
  return KeyedWriter()
      .required("multiple", multiple)
      .required("minimum", minimum)
      .required("maximum", maximum)
      .required("hiddenResize", hiddenResize)
      .take();
}

Card::Image Card::Image::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Image i;
  i.recipe = r.required<std::string>("recipe");
  i.steps = r.required<std::int64_t>("steps");
  i.guidanceScale = r.required<float>("guidanceScale");
  i.solver = r.required<std::string>("solver");
  i.statePrecision = r.required<std::string>("statePrecision");
  i.sizePolicy = r.required<SizePolicy>("sizePolicy");
  return i;
}
Value Card::Image::toJson() const {
  return KeyedWriter()
      .required("recipe", recipe)
      .required("steps", steps)
      .required("guidanceScale", guidanceScale)
      .required("solver", solver)
      .required("statePrecision", statePrecision)
      .required("sizePolicy", sizePolicy)
      .take();
}

Card::Seed Card::Seed::fromJson(const Value& value, const CodingPath& path) {
  return {KeyedReader(value, path).required<std::string>("recipe")};
}
Value Card::Seed::toJson() const { return KeyedWriter().required("recipe", recipe).take(); }

Card::Text Card::Text::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Text t;
  t.model = r.required<std::string>("model");
  t.precision = r.required<std::string>("precision");
  t.hiddenTaps = r.required<std::vector<std::int64_t>>("hiddenTaps");
  t.hiddenWidth = r.required<std::int64_t>("hiddenWidth");
  t.sequenceLength = r.required<std::int64_t>("sequenceLength");
  t.padding = r.required<std::string>("padding");
  t.chatTemplateRole = r.required<std::string>("chatTemplateRole");
  t.enableThinking = r.required<bool>("enableThinking");
  t.messages = r.required<std::string>("messages");
  t.promptTransform = r.required<std::string>("promptTransform");
  t.truncation = r.required<std::string>("truncation");
  return t;
}
Value Card::Text::toJson() const {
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

Card::Conditioning Card::Conditioning::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Conditioning c;
  c.model = r.required<std::string>("model");
  c.current = r.required<std::string>("current");
  c.protocolID = r.required<std::string>("protocolID");
  c.lane = r.required<std::string>("lane");
  c.completedBlocks = r.required<std::vector<std::int64_t>>("completedBlocks");
  c.targetShape = r.required<std::vector<std::int64_t>>("targetShape");
  c.inputTextSource = r.required<std::string>("inputTextSource");
  c.framing = r.required<std::string>("framing");
  c.normalization = r.required<std::string>("normalization");
  c.bos = r.required<bool>("bos");
  c.rowAlignment = r.required<std::string>("rowAlignment");
  c.runtimeReferences = r.required<std::string>("runtimeReferences");
  c.truncation = r.required<std::string>("truncation");
  return c;
}
Value Card::Conditioning::toJson() const {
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

Card::References Card::References::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return {r.required<std::string>("recipe"), r.required<std::string>("ordering"),
          r.required<std::string>("timeOffsets"), r.required<std::string>("attention"),
          r.required<bool>("separate9BKV")};
}
Value Card::References::toJson() const {
  return KeyedWriter()
      .required("recipe", recipe)
      .required("ordering", ordering)
      .required("timeOffsets", timeOffsets)
      .required("attention", attention)
      .required("separate9BKV", separate9BKV)
      .take();
}

Card::Adapters Card::Adapters::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Adapters a;
  a.applicationRecipe = r.required<std::string>("applicationRecipe");
  a.rank = r.required<std::int64_t>("rank");
  a.alpha = r.required<std::int64_t>("alpha");
  a.scaling = r.required<std::string>("scaling");
  a.defaultAdapter = r.optional<std::string>("default");
  return a;
}
Value Card::Adapters::toJson() const {
  return KeyedWriter()
      .required("applicationRecipe", applicationRecipe)
      .required("rank", rank)
      .required("alpha", alpha)
      .required("scaling", scaling)
      .optional("default", defaultAdapter)
      .take();
}

Card Card::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Card c;
  c.schema = r.required<std::string>("schema");
  c.model = r.required<Model>("model");
  c.image = r.required<Image>("image");
  c.seed = r.required<Seed>("seed");
  c.text = r.optional<Text>("text");
  c.conditioning = r.optional<Conditioning>("conditioning");
  c.references = r.required<References>("references");
  c.adapters = r.required<Adapters>("adapters");
  return c;
}

Value Card::toJson() const {
  return KeyedWriter()
      .required("schema", schema)
      .required("model", model)
      .required("image", image)
      .required("seed", seed)
      .optional("text", text)
      .optional("conditioning", conditioning)
      .required("references", references)
      .required("adapters", adapters)
      .take();
}

void Card::validate(const LumoraInference::GlintraImageHeadManifest& trainedHead) const {
  if (schema != "lumora.flux-klein4b.generation.v2" || text || !conditioning) {
    throw MacFluxError::invalid("Historical FLUX v1 settings remain blocked; an actual Glintra v2 head is required.");
  }
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  const Conditioning& c = *conditioning;
  const auto& student = trainedHead.student;
  const bool exact =
      model.id == pin.baseModelID && model.revision == pin.baseRevision && model.variant == pin.variantModelID &&
      model.variantRevision == pin.clearRevision &&
      image.recipe == "flux-klein4b-distilled-bfl-empirical-mu-euler4-bf16-v1" && image.steps == pin.steps &&
      image.guidanceScale == pin.guidanceScale && image.solver == "Euler" && image.statePrecision == "bf16" &&
      image.sizePolicy == SizePolicy{16, 64, 4096, false} &&
      seed.recipe == "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1" && c.model == "Glintra" &&
      c.current == "~/Models/glintra-current" && c.protocolID == "glintra.feature.v1" && c.lane == "bf16" &&
      c.completedBlocks == student.completedBlocks && c.targetShape == std::vector<std::int64_t>{512, 3, 2560} &&
      c.inputTextSource == student.inputTextSource && c.framing == student.framing &&
      c.normalization == student.normalization && c.bos == student.bos &&
      c.rowAlignment == "same-render-utf8-end-byte-plus-evaluated-pad-ordinal-v1" &&
      c.runtimeReferences == "producer-current by reference; implementation identity is observed, not learned lineage" &&
      c.truncation == "original first512-token target grid" &&
      references.recipe == "klein4b-original-VAE-posterior-mean-concatenation" &&
      references.ordering == "input array order" && references.timeOffsets == "10*(index+1)" &&
      references.attention == "full concatenated generated-and-reference token attention" &&
      !references.separate9BKV &&
      adapters.applicationRecipe == "flux-klein4b-clear-original-basis-bf16-lora-requant-convrot1024-v1" &&
      adapters.rank == adapterRank && adapters.alpha == adapterAlpha &&
      adapters.scaling == "strength*alpha/rank, no hidden trigger insertion" && !adapters.defaultAdapter;
  if (!exact) {
    throw MacFluxError::invalid("The current FLUX decoding contract is unsupported; no settings were substituted");
  }
}

}  // namespace Lumora
