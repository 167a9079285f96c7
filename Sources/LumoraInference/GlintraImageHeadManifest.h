#pragma once
// "head.json": everything a consumer must agree on before it may run a served image head.
// Decoding never validates; `validate()` is the single gate.
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraInference/GlintraImageHeadFiles.h"
#include "LumoraMetal/LumoraGlintraImageHeadLayout.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

struct GlintraImageHeadManifest {
  struct Student {
    std::string lane;
    std::vector<std::int64_t> completedBlocks;
    std::string planeSemantics;
    std::string inputTextSource;
    std::string framing;
    std::string normalization;
    bool bos = false;
    std::int64_t padID = 0;
    std::string padKeyRule;
    bool operator==(const Student&) const = default;
    static Student fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Teacher {
    std::string modelRevision;
    std::vector<std::int64_t> taps;
    std::string layout;
    std::int64_t padID = 0;
    std::string positionRule;
    std::string attentionRule;
    bool operator==(const Teacher&) const = default;
    static Teacher fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };

  std::string format;
  LumoraMetal::LumoraGlintraImageHeadGeometry geometry;
  LumoraMetal::LumoraGlintraImageHeadTensorLayout trainableLayout;
  LumoraMetal::LumoraGlintraImageHeadTensorLayout frozenLayout;
  std::vector<std::string> structuralKeys;
  std::vector<std::int64_t> structuralKeyTrainRows;
  Student student;
  Teacher teacher;
  std::string mappingRule;
  std::string structuralRule;
  double projectionScale = 0;
  std::string numericProfile;
  std::string objectiveDefinition;
  std::int64_t checkpointStep = 0;
  std::string optimizerAncestry;
  GlintraImageHeadPayload trainable;
  GlintraImageHeadPayload frozen;

  bool operator==(const GlintraImageHeadManifest&) const = default;

  // Checks in order and stops at the first failure: contract geometry of `profile`, layouts,
  // structural closure, student/teacher/framing contract, trained or step-0 artifact.
  void validate(const LumoraMetal::LumoraGlintraImageHeadProfile& profile =
                    LumoraMetal::LumoraGlintraImageHeadProfile::ctx3()) const;
  // "glintra-image-head@step" + checkpointStep.
  std::string headIdentifier() const;

  static GlintraImageHeadManifest fromJson(const Platform::Json::Value& value,
                                           const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
  // Sorted keys, pretty-printed, one trailing newline: the bytes of "head.json".
  std::string canonicalJSONData() const;
};

// The identifier of the Fast model's teacher text-encoder source: the pinned checkpoint's base
// identifier, "@", its base revision and "/text_encoder/bf16"; empty when the pin cannot load.
std::string glintraTeacherSourceIdentifier();

}  // namespace LumoraInference
