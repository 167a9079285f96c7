#pragma once
// The problems found in a draft or request that the user is to read, gathered into one error.
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// What a validation issue is about. The raw value of each case is its name; the declaration
// order is the order of `Platform::Json::allCases<GenerationField>()`. Building one from text
// (`Platform::Json::fromRawValue<GenerationField>`) accepts exactly these names.
enum class GenerationField {
  visualBrief,
  exclusions,
  guidance,
  steps,
  seed,
  dimensions,
  referenceAsset,
  editSource,
  editMode,
  referenceStrength,
  precision,
  encoder,
  quantizationBackend,
  imageEngine,
  readiness,
  memory,
  storage
};
LUMORA_RAW_ENUM(GenerationField, {GenerationField::visualBrief, "visualBrief"},
                {GenerationField::exclusions, "exclusions"}, {GenerationField::guidance, "guidance"},
                {GenerationField::steps, "steps"}, {GenerationField::seed, "seed"},
                {GenerationField::dimensions, "dimensions"}, {GenerationField::referenceAsset, "referenceAsset"},
                {GenerationField::editSource, "editSource"}, {GenerationField::editMode, "editMode"},
                {GenerationField::referenceStrength, "referenceStrength"},
                {GenerationField::precision, "precision"}, {GenerationField::encoder, "encoder"},
                {GenerationField::quantizationBackend, "quantizationBackend"},
                {GenerationField::imageEngine, "imageEngine"}, {GenerationField::readiness, "readiness"},
                {GenerationField::memory, "memory"}, {GenerationField::storage, "storage"})

// One problem: the field it concerns and one sentence for the user.
// JSON: {"field": raw value, "message": text}, both required.
struct GenerationValidationIssue {
  GenerationField field;
  std::string message;

  // Messages compare with ordinary text equality (canonically equivalent texts are equal).
  bool operator==(const GenerationValidationIssue& other) const;

  static GenerationValidationIssue fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// The error thrown for validation problems the user reads. `what()` is the messages of all
// issues, in order, joined with a single line feed (no line feed at the end). Issues keep the
// order in which the problems were found; equality compares them in that order.
// JSON: {"issues": [issue, ...]}, required.
class GenerationValidationError : public LumoraCore::Error {
 public:
  explicit GenerationValidationError(std::vector<GenerationValidationIssue> issues);
  // The common case of a check that stops at its first problem.
  GenerationValidationError(GenerationField field, std::string message);

  const std::vector<GenerationValidationIssue>& issues() const { return issues_; }
  // The issues filed under `field`, in their order; empty when there is none.
  std::vector<GenerationValidationIssue> issues(GenerationField field) const;

  bool operator==(const GenerationValidationError& other) const { return issues_ == other.issues_; }

  static GenerationValidationError fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;

 private:
  std::vector<GenerationValidationIssue> issues_;
};

}  // namespace LumoraDomain
