#include "LumoraDomain/CloudGenerationRecord.h"

#include <cmath>

#include "LumoraDomain/VideoFailure.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Platform::Text::equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

CloudGenerationRecord::CloudGenerationRecord(std::string jobID, std::string model, std::string prompt,
                                             std::optional<PixelDimensions> dimensions,
                                             std::optional<double> durationSeconds,
                                             std::optional<std::int64_t> chargedMicros,
                                             std::optional<std::string> aspect, std::optional<std::string> size,
                                             std::optional<std::string> resolution,
                                             std::vector<std::string> inputReferences,
                                             std::optional<std::string> modeTitle, std::optional<bool> hasAudio,
                                             std::optional<std::vector<ReferenceAssetDescriptor>> localReferences)
    : jobID(std::move(jobID)),
      model(std::move(model)),
      prompt(std::move(prompt)),
      dimensions(dimensions),
      durationSeconds(durationSeconds),
      chargedMicros(chargedMicros),
      aspect(std::move(aspect)),
      size(std::move(size)),
      resolution(std::move(resolution)),
      inputReferences(std::move(inputReferences)),
      localReferences(std::move(localReferences)),
      modeTitle(std::move(modeTitle)),
      hasAudio(hasAudio) {}

void CloudGenerationRecord::validate() const {
  const bool valid = !Platform::Text::isBlank(jobID) && !Platform::Text::isBlank(model) &&
                     !Platform::Text::isBlank(prompt) &&
                     (!dimensions || (dimensions->width >= 1 && dimensions->height >= 1)) &&
                     (!durationSeconds || (std::isfinite(*durationSeconds) && *durationSeconds > 0)) &&
                     (!chargedMicros || *chargedMicros >= 0);
  if (!valid) throw VideoFailure("Cloud result provenance contains invalid values.");
}

bool CloudGenerationRecord::operator==(const CloudGenerationRecord& other) const {
  return Platform::Text::equal(jobID, other.jobID) && Platform::Text::equal(model, other.model) &&
         Platform::Text::equal(prompt, other.prompt) && dimensions == other.dimensions &&
         durationSeconds == other.durationSeconds && chargedMicros == other.chargedMicros &&
         Platform::Text::equalOptional(aspect, other.aspect) && Platform::Text::equalOptional(size, other.size) && Platform::Text::equalOptional(resolution, other.resolution) &&
         sameTexts(inputReferences, other.inputReferences) && localReferences == other.localReferences &&
         Platform::Text::equalOptional(modeTitle, other.modeTitle) && hasAudio == other.hasAudio;
}

CloudGenerationRecord CloudGenerationRecord::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  CloudGenerationRecord record;
  record.jobID = r.required<std::string>("jobID");
  record.model = r.required<std::string>("model");
  record.prompt = r.required<std::string>("prompt");
  record.dimensions = r.optional<PixelDimensions>("dimensions");
  record.durationSeconds = r.optional<double>("durationSeconds");
  record.chargedMicros = r.optional<std::int64_t>("chargedMicros");
  record.aspect = r.optional<std::string>("aspect");
  record.size = r.optional<std::string>("size");
  record.resolution = r.optional<std::string>("resolution");
  record.inputReferences = r.required<std::vector<std::string>>("inputReferences");
  record.localReferences = r.optional<std::vector<ReferenceAssetDescriptor>>("localReferences");
  record.modeTitle = r.optional<std::string>("modeTitle");
  record.hasAudio = r.optional<bool>("hasAudio");
  return record;
}

Value CloudGenerationRecord::toJson() const {
  return KeyedWriter()
      .required("jobID", jobID)
      .required("model", model)
      .required("prompt", prompt)
      .optional("dimensions", dimensions)
      .optional("durationSeconds", durationSeconds)
      .optional("chargedMicros", chargedMicros)
      .optional("aspect", aspect)
      .optional("size", size)
      .optional("resolution", resolution)
      .required("inputReferences", inputReferences)
      .optional("localReferences", localReferences)
      .optional("modeTitle", modeTitle)
      .optional("hasAudio", hasAudio)
      .take();
}

}  // namespace LumoraDomain
