#include "LumoraInference/GlintraImageHeadManifest.h"

#include <cmath>
#include <set>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/GlintraImageHeadContract.h"

namespace LumoraInference {

using LumoraMetal::LumoraGlintraImageHeadError;
using LumoraMetal::LumoraGlintraImageHeadLayout;
using Json = Platform::Json::Value;

std::string glintraTeacherSourceIdentifier() {
  static const std::string identifier = [] {
    const auto pin = LumoraDomain::FluxCheckpoint::shippedPin();
    if (!pin) return std::string();
    return pin->baseModelID + "@" + pin->baseRevision + "/text_encoder/bf16";
  }();
  return identifier;
}

GlintraImageHeadManifest::Student GlintraImageHeadManifest::Student::fromJson(const Json& value,
                                                                              const Platform::Json::CodingPath& p) {
  Platform::Json::KeyedReader r(value, p);
  Student s;
  s.lane = r.required<std::string>("lane");
  s.completedBlocks = r.required<std::vector<std::int64_t>>("completedBlocks");
  s.planeSemantics = r.required<std::string>("planeSemantics");
  s.inputTextSource = r.required<std::string>("inputTextSource");
  s.framing = r.required<std::string>("framing");
  s.normalization = r.required<std::string>("normalization");
  s.bos = r.required<bool>("bos");
  s.padID = r.required<std::int64_t>("padID");
  s.padKeyRule = r.required<std::string>("padKeyRule");
  return s;
}

Json GlintraImageHeadManifest::Student::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("lane", lane)
      .required("completedBlocks", completedBlocks)
      .required("planeSemantics", planeSemantics)
      .required("inputTextSource", inputTextSource)
      .required("framing", framing)
      .required("normalization", normalization)
      .required("bos", bos)
      .required("padID", padID)
      .required("padKeyRule", padKeyRule);
  return w.take();
}

GlintraImageHeadManifest::Teacher GlintraImageHeadManifest::Teacher::fromJson(const Json& value,
                                                                              const Platform::Json::CodingPath& p) {
  Platform::Json::KeyedReader r(value, p);
  Teacher t;
  t.modelRevision = r.required<std::string>("modelRevision");
  t.taps = r.required<std::vector<std::int64_t>>("taps");
  t.layout = r.required<std::string>("layout");
  t.padID = r.required<std::int64_t>("padID");
  t.positionRule = r.required<std::string>("positionRule");
  t.attentionRule = r.required<std::string>("attentionRule");
  return t;
}

Json GlintraImageHeadManifest::Teacher::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("modelRevision", modelRevision)
      .required("taps", taps)
      .required("layout", layout)
      .required("padID", padID)
      .required("positionRule", positionRule)
      .required("attentionRule", attentionRule);
  return w.take();
}

GlintraImageHeadManifest GlintraImageHeadManifest::fromJson(const Json& value, const Platform::Json::CodingPath& p) {
  Platform::Json::KeyedReader r(value, p);
  GlintraImageHeadManifest m;
  m.format = r.required<std::string>("format");
  m.geometry = r.required<LumoraMetal::LumoraGlintraImageHeadGeometry>("geometry");
  m.trainableLayout = r.required<LumoraMetal::LumoraGlintraImageHeadTensorLayout>("trainableLayout");
  m.frozenLayout = r.required<LumoraMetal::LumoraGlintraImageHeadTensorLayout>("frozenLayout");
  m.structuralKeys = r.required<std::vector<std::string>>("structuralKeys");
  m.structuralKeyTrainRows = r.required<std::vector<std::int64_t>>("structuralKeyTrainRows");
  m.student = r.required<Student>("student");
  m.teacher = r.required<Teacher>("teacher");
  m.mappingRule = r.required<std::string>("mappingRule");
  m.structuralRule = r.required<std::string>("structuralRule");
  m.projectionScale = r.required<double>("projectionScale");
  m.numericProfile = r.required<std::string>("numericProfile");
  m.objectiveDefinition = r.required<std::string>("objectiveDefinition");
  m.checkpointStep = r.required<std::int64_t>("checkpointStep");
  m.optimizerAncestry = r.required<std::string>("optimizerAncestry");
  m.trainable = r.required<GlintraImageHeadPayload>("trainable");
  m.frozen = r.required<GlintraImageHeadPayload>("frozen");
  return m;
}

Json GlintraImageHeadManifest::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("format", format)
      .required("geometry", geometry)
      .required("trainableLayout", trainableLayout)
      .required("frozenLayout", frozenLayout)
      .required("structuralKeys", structuralKeys)
      .required("structuralKeyTrainRows", structuralKeyTrainRows)
      .required("student", student)
      .required("teacher", teacher)
      .required("mappingRule", mappingRule)
      .required("structuralRule", structuralRule)
      .required("projectionScale", projectionScale)
      .required("numericProfile", numericProfile)
      .required("objectiveDefinition", objectiveDefinition)
      .required("checkpointStep", checkpointStep)
      .required("optimizerAncestry", optimizerAncestry)
      .required("trainable", trainable)
      .required("frozen", frozen);
  return w.take();
}

std::string GlintraImageHeadManifest::canonicalJSONData() const { return LumoraInference::canonicalJSONData(toJson()); }

std::string GlintraImageHeadManifest::headIdentifier() const {
  return "glintra-image-head@step" + std::to_string(checkpointStep);
}

void GlintraImageHeadManifest::validate(const LumoraMetal::LumoraGlintraImageHeadProfile& profile) const {
  using C = GlintraImageHeadContract;
  const auto contract = profile.geometry(geometry.structuralKeys);
  if (geometry != contract) throw LumoraGlintraImageHeadError(profile.mismatchMessage());
  LumoraGlintraImageHeadLayout::requireMatching(LumoraGlintraImageHeadLayout::trainable(geometry), trainableLayout);
  LumoraGlintraImageHeadLayout::requireMatching(LumoraGlintraImageHeadLayout::frozen(geometry), frozenLayout);

  const auto keyCount = static_cast<std::size_t>(geometry.structuralKeys);
  auto closure = [&] {
    if (format != C::headFormat || structuralKeys.size() != keyCount) return false;
    std::vector<std::string> sorted = structuralKeys;
    sortByUTF8Bytes(sorted);
    if (sorted != structuralKeys) return false;
    if (std::set<std::string>(structuralKeys.begin(), structuralKeys.end()).size() != structuralKeys.size()) {
      return false;
    }
    if (structuralKeyTrainRows.size() != keyCount) return false;
    std::int64_t sum = 0;
    for (std::int64_t rows : structuralKeyTrainRows) {
      // A sum beyond 64 bits can only come from a hand-made manifest: refuse it like any other.
      if (rows < 1 || __builtin_add_overflow(sum, rows, &sum)) return false;
    }
    return sum % C::rows == 0;
  };
  if (!closure()) throw GlintraImageHeadError("Head manifest geometry/structural key closure differs");

  const std::vector<std::int64_t> blocks(C::studentCompletedBlocks.begin(), C::studentCompletedBlocks.end());
  const std::vector<std::int64_t> taps(C::teacherTaps.begin(), C::teacherTaps.end());
  // An unloadable pin yields no identifier, and an empty recorded revision must not match it.
  const std::string teacherSource = glintraTeacherSourceIdentifier();
  const bool contractHolds =
      student.lane == C::studentLane && student.completedBlocks == blocks &&
      student.planeSemantics == C::studentPlaneSemantics && student.inputTextSource == C::studentInputTextSource &&
      student.framing == "raw_verbatim" && student.normalization == "nfc" && !student.bos && student.padID >= 0 &&
      student.padKeyRule == C::studentPadKeyRule && !teacherSource.empty() &&
      teacher.modelRevision == teacherSource && teacher.taps == taps && teacher.layout == C::teacherLayout &&
      teacher.padID == C::teacherPadID && teacher.positionRule == C::teacherPositionRule &&
      teacher.attentionRule == C::teacherAttentionRule && mappingRule == C::mappingRule &&
      structuralRule == C::structuralRule;
  if (!contractHolds) throw GlintraImageHeadError("Head manifest student/teacher/framing contract differs");

  const bool artifact =
      numericProfile == C::numericProfile && objectiveDefinition == C::objectiveDefinition &&
      std::isfinite(projectionScale) && projectionScale > 0 && checkpointStep >= 0 &&
      (checkpointStep != 0 || optimizerAncestry.starts_with("new-head@step0:")) && !optimizerAncestry.empty() &&
      trainable.file == "trainable.f32" && frozen.file == "frozen.f32" &&
      trainable.byteCount == 4 * LumoraGlintraImageHeadLayout::elementCount(trainableLayout) &&
      frozen.byteCount == 4 * LumoraGlintraImageHeadLayout::elementCount(frozenLayout);
  if (!artifact) throw GlintraImageHeadError("Head manifest is not a trained or step-0 ridge-serving artifact");
}

}  // namespace LumoraInference
