#include "LumoraDomain/ModeControls.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

GenerationDraftSchemaError GenerationDraftSchemaError::invalidWidth(std::int64_t width, DraftSchema schema) {
  return GenerationDraftSchemaError(Kind::invalidWidth, width, schema,
                                    "The saved width " + std::to_string(width) +
                                        " is not supported. Choose a new size in Create.");
}

GenerationDraftSchemaError GenerationDraftSchemaError::invalidHeight(std::int64_t height, DraftSchema schema) {
  return GenerationDraftSchemaError(Kind::invalidHeight, height, schema,
                                    "The saved height " + std::to_string(height) +
                                        " is not supported. Choose a new size in Create.");
}

GenerationDraftSchemaError GenerationDraftSchemaError::invalidSteps(std::int64_t steps, DraftSchema schema) {
  return GenerationDraftSchemaError(Kind::invalidSteps, steps, schema,
                                    "The saved step count " + std::to_string(steps) +
                                        " is not supported. Choose new steps in Create.");
}

GenerationDraftSchemaError GenerationDraftSchemaError::incompleteV2() {
  return GenerationDraftSchemaError(Kind::incompleteV2, 0, DraftSchema::v2,
                                    "The saved creation settings are incomplete. Reset them in Create.");
}

ModeControls ModeControls::validated(ImageEngineKind engine, DraftSchema schema) const {
  const bool fast = engine == ImageEngineKind::fluxKlein4B;
  const std::int64_t minimum = fast ? 64 : 256;
  const std::int64_t maximum = fast ? 4096 : 16384;
  if (width < minimum || width > maximum) throw GenerationDraftSchemaError::invalidWidth(width, schema);
  if (height < minimum || height > maximum) throw GenerationDraftSchemaError::invalidHeight(height, schema);
  const bool stepsOK = fast ? steps == 4 : (steps >= 1 && steps <= 32);
  if (!stepsOK) throw GenerationDraftSchemaError::invalidSteps(steps, schema);
  return *this;
}

ModeControls ModeControls::fromJson(const Value& value, const Platform::Json::CodingPath& path) {
  KeyedReader r(value, path);
  return ModeControls{r.required<std::int64_t>("width"), r.required<std::int64_t>("height"),
                      r.required<std::int64_t>("steps"), r.required<OutputUpscaling>("upscaling")};
}

Value ModeControls::toJson() const {
  return KeyedWriter()
      .required("width", width)
      .required("height", height)
      .required("steps", steps)
      .required("upscaling", upscaling)
      .take();
}

}  // namespace LumoraDomain
