#include "LumoraDomain/RenderRecord.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

std::string normalisedDescription(std::string_view description) {
  std::string trimmed = Platform::Text::trimmed(description);
  if (trimmed.empty()) return std::string(RenderRecord::placeholderDescription);
  return trimmed;
}

}  // namespace

RenderMigrationMetadata RenderMigrationMetadata::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  RenderMigrationMetadata m;
  m.sourceSchemaVersion = r.required<std::int64_t>("sourceSchemaVersion");
  for (MigrationUnknown field : r.required<std::vector<MigrationUnknown>>("unknownFields")) m.unknownFields.insert(field);
  return m;
}

Value RenderMigrationMetadata::toJson() const {
  std::vector<MigrationUnknown> fields(unknownFields.begin(), unknownFields.end());
  return KeyedWriter().required("sourceSchemaVersion", sourceSchemaVersion).required("unknownFields", fields).take();
}

RenderRecord RenderRecord::make(RenderRecordID id, OutputAssetReference outputAsset, Platform::Date createdAt,
                                std::string_view description, std::optional<GenerationRequest> effectiveRequest,
                                PixelDimensions dimensions, std::optional<RenderTiming> timing,
                                std::optional<RuntimeTelemetry> telemetry, RenderMigrationMetadata migration) {
  return RenderRecord{id,
                      std::move(outputAsset),
                      createdAt,
                      normalisedDescription(description),
                      std::move(effectiveRequest),
                      dimensions,
                      std::move(timing),
                      std::move(telemetry),
                      std::nullopt,
                      std::move(migration),
                      std::nullopt};
}

RenderRecord RenderRecord::makeCloud(RenderRecordID id, OutputAssetReference outputAsset, Platform::Date createdAt,
                                     std::string_view description, CloudGenerationRecord cloud,
                                     PixelDimensions dimensions) {
  cloud.dimensions = dimensions;
  return RenderRecord{id,           std::move(outputAsset),           createdAt,   normalisedDescription(description),
                      std::nullopt, dimensions,                       std::nullopt, std::nullopt,
                      std::move(cloud), RenderMigrationMetadata::current(), std::nullopt};
}

std::string RenderRecord::userDescription() const {
  std::string trimmed = Platform::Text::trimmed(imageDescription);
  if (trimmed.empty() || trimmed == placeholderDescription) return std::string(untitled);
  return trimmed;
}

RenderRecord RenderRecord::upscaledDerivative(RenderRecordID newID, OutputAssetReference newOutputAsset,
                                              Platform::Date newCreatedAt, PixelDimensions newDimensions,
                                              double elapsedSeconds) const {
  RenderMigrationMetadata migrationOut{2, migration.unknownFields};
  migrationOut.unknownFields.erase(MigrationUnknown::dimensions);
  migrationOut.unknownFields.erase(MigrationUnknown::timing);
  migrationOut.unknownFields.insert(MigrationUnknown::telemetry);
  RenderTiming timingOut;
  timingOut.elapsedSeconds = elapsedSeconds;
  timingOut.phaseSeconds = {{"upscale", elapsedSeconds}};
  return RenderRecord{newID,
                      std::move(newOutputAsset),
                      newCreatedAt,
                      imageDescription,
                      effectiveRequest,
                      newDimensions,
                      std::move(timingOut),
                      std::nullopt,
                      cloud,
                      std::move(migrationOut),
                      ImageDerivation{id, outputAsset, OutputUpscaling::realESRGAN2x,
                                      std::string(ImageDerivation::realESRGANx2Model)}};
}

RenderRecord RenderRecord::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  RenderRecord record;
  record.id = r.required<RenderRecordID>("id");
  record.outputAsset = r.required<OutputAssetReference>("outputAsset");
  record.createdAt = r.required<Platform::Date>("createdAt");
  record.imageDescription = r.required<std::string>("imageDescription");
  record.effectiveRequest = r.optional<GenerationRequest>("effectiveRequest");
  record.dimensions = r.optional<PixelDimensions>("dimensions");
  record.timing = r.optional<RenderTiming>("timing");
  record.telemetry = r.optional<RuntimeTelemetry>("telemetry");
  record.cloud = r.optional<CloudGenerationRecord>("cloud");
  record.migration = r.required<RenderMigrationMetadata>("migration");
  record.derivation = r.optional<ImageDerivation>("derivation");
  return record;
}

Value RenderRecord::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("outputAsset", outputAsset)
      .required("createdAt", createdAt)
      .required("imageDescription", imageDescription)
      .optional("effectiveRequest", effectiveRequest)
      .optional("dimensions", dimensions)
      .optional("timing", timing)
      .optional("telemetry", telemetry)
      .optional("cloud", cloud)
      .required("migration", migration)
      .optional("derivation", derivation)
      .take();
}

}  // namespace LumoraDomain
