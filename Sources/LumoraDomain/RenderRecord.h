#pragma once
// The stored result of one finished picture: the file, when it was made, its description, the
// request that produced it, its size, timing and runtime facts, cloud provenance, stored-form
// facts, and what it was derived from.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "LumoraDomain/CloudGenerationRecord.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/ImageDerivation.h"
#include "LumoraDomain/RenderRecordID.h"
#include "LumoraDomain/RenderTiming.h"
#include "LumoraDomain/RuntimeTelemetry.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// Record fields a stored source could not supply.
enum class MigrationUnknown { effectiveRequest, dimensions, timing, telemetry, imageDescription };
LUMORA_RAW_ENUM(MigrationUnknown, {MigrationUnknown::effectiveRequest, "effectiveRequest"},
                {MigrationUnknown::dimensions, "dimensions"}, {MigrationUnknown::timing, "timing"},
                {MigrationUnknown::telemetry, "telemetry"}, {MigrationUnknown::imageDescription, "imageDescription"})

struct RenderMigrationMetadata {
  // 2 for a record made in the current form, 1 for one carried over from the legacy history.
  std::int64_t sourceSchemaVersion = 2;
  std::set<MigrationUnknown> unknownFields;

  static RenderMigrationMetadata current() { return RenderMigrationMetadata{2, {}}; }

  static RenderMigrationMetadata fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const RenderMigrationMetadata&) const = default;
};

struct RenderRecord {
  RenderRecordID id;
  OutputAssetReference outputAsset;
  Platform::Date createdAt;
  std::string imageDescription;
  std::optional<GenerationRequest> effectiveRequest;
  std::optional<PixelDimensions> dimensions;
  std::optional<RenderTiming> timing;
  std::optional<RuntimeTelemetry> telemetry;
  std::optional<CloudGenerationRecord> cloud;
  RenderMigrationMetadata migration;
  std::optional<ImageDerivation> derivation;

  static constexpr std::string_view placeholderDescription = "Generated image; description not provided";
  static constexpr std::string_view untitled = "Untitled";

  // A record of a local generation; the description is trimmed, and a blank one becomes the placeholder.
  static RenderRecord make(RenderRecordID id, OutputAssetReference outputAsset, Platform::Date createdAt,
                           std::string_view description, std::optional<GenerationRequest> effectiveRequest,
                           PixelDimensions dimensions, std::optional<RenderTiming> timing,
                           std::optional<RuntimeTelemetry> telemetry, RenderMigrationMetadata migration);
  // A record of a staged cloud picture; the cloud record's own dimensions become `dimensions`.
  static RenderRecord makeCloud(RenderRecordID id, OutputAssetReference outputAsset, Platform::Date createdAt,
                                std::string_view description, CloudGenerationRecord cloud, PixelDimensions dimensions);

  // The display title: the trimmed description, or "Untitled" for a blank or placeholder one.
  std::string userDescription() const;

  // The record of this picture upscaled two times, pointing back at this record.
  RenderRecord upscaledDerivative(RenderRecordID newID, OutputAssetReference newOutputAsset, Platform::Date newCreatedAt,
                                  PixelDimensions newDimensions, double elapsedSeconds) const;

  // A record reads whole or fails; the request and routes inside check themselves while coded.
  static RenderRecord fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const RenderRecord&) const = default;
};

}  // namespace LumoraDomain
