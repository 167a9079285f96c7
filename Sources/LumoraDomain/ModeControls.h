#pragma once
// The size and step controls the draft keeps for each engine, and the error raised when a saved
// draft holds controls that an engine no longer accepts.
#include <cstdint>

#include "LumoraCore/Error.h"
#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ImageEngineKind.h"

namespace LumoraDomain {

// The version of the saved draft that carried the controls (travels only inside errors).
enum class DraftSchema { v1, v2 };

class GenerationDraftSchemaError : public LumoraCore::Error {
 public:
  enum class Kind { invalidWidth, invalidHeight, invalidSteps, incompleteV2 };

  static GenerationDraftSchemaError invalidWidth(std::int64_t width, DraftSchema schema);
  static GenerationDraftSchemaError invalidHeight(std::int64_t height, DraftSchema schema);
  static GenerationDraftSchemaError invalidSteps(std::int64_t steps, DraftSchema schema);
  static GenerationDraftSchemaError incompleteV2();

  Kind kind() const { return kind_; }
  // The rejected value; 0 for `incompleteV2`.
  std::int64_t value() const { return value_; }
  DraftSchema schema() const { return schema_; }

 private:
  GenerationDraftSchemaError(Kind kind, std::int64_t value, DraftSchema schema, std::string text)
      : Error(std::move(text)), kind_(kind), value_(value), schema_(schema) {}
  Kind kind_;
  std::int64_t value_;
  DraftSchema schema_;
};

struct ModeControls {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  OutputUpscaling upscaling = OutputUpscaling::none;

  // The controls unchanged, or the first of width, height and steps that the engine refuses.
  // Fast takes 64...4096 and exactly 4 steps; the others 256...16384 and 1...32 steps.
  // Multiples and upscaling are not checked here.
  ModeControls validated(ImageEngineKind engine, DraftSchema schema) const;

  static ModeControls fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const ModeControls&) const = default;
};

}  // namespace LumoraDomain
