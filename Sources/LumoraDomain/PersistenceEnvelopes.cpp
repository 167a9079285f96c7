#include "LumoraDomain/PersistenceEnvelopes.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

DraftPersistenceEnvelope DraftPersistenceEnvelope::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return DraftPersistenceEnvelope{r.required<std::int64_t>("version"), r.required<GenerationDraft>("draft")};
}

Value DraftPersistenceEnvelope::toJson() const {
  return KeyedWriter().required("version", version).required("draft", draft).take();
}

RenderPersistenceEnvelope RenderPersistenceEnvelope::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return RenderPersistenceEnvelope{r.required<std::int64_t>("version"), r.required<std::vector<RenderRecord>>("records")};
}

Value RenderPersistenceEnvelope::toJson() const {
  return KeyedWriter().required("version", version).required("records", records).take();
}

LegacyRenderDTO LegacyRenderDTO::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return LegacyRenderDTO{r.required<Platform::UUID>("id"), r.required<std::string>("outputReference"),
                         r.required<Platform::Date>("createdAt"), r.optional<std::string>("imageDescription")};
}

Value LegacyRenderDTO::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("outputReference", outputReference)
      .required("createdAt", createdAt)
      .optional("imageDescription", imageDescription)
      .take();
}

RenderPersistenceEnvelope PersistenceMigration::migrate(const std::vector<LegacyRenderDTO>& legacy) {
  RenderPersistenceEnvelope envelope{currentPersistenceVersion, {}};
  envelope.records.reserve(legacy.size());
  for (const LegacyRenderDTO& dto : legacy) {
    std::set<MigrationUnknown> unknown = {MigrationUnknown::effectiveRequest, MigrationUnknown::dimensions,
                                          MigrationUnknown::timing, MigrationUnknown::telemetry,
                                          MigrationUnknown::imageDescription};
    std::string description(RenderRecord::placeholderDescription);
    if (dto.imageDescription) {
      std::string trimmed = Platform::Text::trimmed(*dto.imageDescription);
      if (!trimmed.empty()) {
        description = std::move(trimmed);
        unknown.erase(MigrationUnknown::imageDescription);
      }
    }
    envelope.records.push_back(RenderRecord{RenderRecordID{dto.id},
                                            OutputAssetReference{dto.outputReference},
                                            dto.createdAt,
                                            std::move(description),
                                            std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            RenderMigrationMetadata{1, std::move(unknown)},
                                            std::nullopt});
  }
  return envelope;
}

}  // namespace LumoraDomain
