#pragma once
// The provenance of a picture or video made by the cloud service: the job, the model, the prompt
// sent, the options chosen, the charge, the inputs and, once the result is in hand, its size or
// duration. Reading does not check it; `validate()` does. Texts compare as ordinary text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct CloudGenerationRecord {
  std::string jobID;
  std::string model;
  std::string prompt;
  std::optional<PixelDimensions> dimensions;
  std::optional<double> durationSeconds;
  // In millionths of the account's billing unit.
  std::optional<std::int64_t> chargedMicros;
  std::optional<std::string> aspect;
  std::optional<std::string> size;
  std::optional<std::string> resolution;
  // Cloud-side path names of the uploaded inputs, in the job's order.
  std::vector<std::string> inputReferences;
  std::optional<std::vector<ReferenceAssetDescriptor>> localReferences;
  std::optional<std::string> modeTitle;  // "Image" or "Video" as the cloud studio writes it
  std::optional<bool> hasAudio;

  CloudGenerationRecord() = default;
  // All thirteen fields, `localReferences` last; checks nothing.
  CloudGenerationRecord(std::string jobID, std::string model, std::string prompt,
                        std::optional<PixelDimensions> dimensions, std::optional<double> durationSeconds,
                        std::optional<std::int64_t> chargedMicros, std::optional<std::string> aspect,
                        std::optional<std::string> size, std::optional<std::string> resolution,
                        std::vector<std::string> inputReferences, std::optional<std::string> modeTitle,
                        std::optional<bool> hasAudio,
                        std::optional<std::vector<ReferenceAssetDescriptor>> localReferences);

  // Throws `VideoFailure` "Cloud result provenance contains invalid values." unless the job,
  // model and prompt are not blank, dimensions are at least 1 × 1, the duration is finite and
  // positive, and the charge is not negative (each when present).
  void validate() const;

  bool operator==(const CloudGenerationRecord& other) const;

  static CloudGenerationRecord fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
