#pragma once
// The two files the studio keeps: "draft-v1.json" holds one draft envelope and "history-v2.json"
// one history envelope, each putting a format version beside its payload. Envelopes read whole
// or fail: there is no partial history and no skipping of bad records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/RenderRecord.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

// The file names stored data relies on (the draft file keeps its name though it holds version 2).
inline constexpr std::string_view draftFileName = "draft-v1.json";
inline constexpr std::string_view historyFileName = "history-v2.json";
inline constexpr std::int64_t currentPersistenceVersion = 2;

struct DraftPersistenceEnvelope {
  std::int64_t version = currentPersistenceVersion;
  GenerationDraft draft;

  static DraftPersistenceEnvelope fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const DraftPersistenceEnvelope&) const = default;
};

struct RenderPersistenceEnvelope {
  std::int64_t version = currentPersistenceVersion;
  // Kept in the order given: never sorted, merged or de-duplicated.
  std::vector<RenderRecord> records;

  static RenderPersistenceEnvelope fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const RenderPersistenceEnvelope&) const = default;
};

// A record of the legacy history form. Its id is a bare UUID string.
struct LegacyRenderDTO {
  Platform::UUID id;
  std::string outputReference;
  Platform::Date createdAt;
  std::optional<std::string> imageDescription;

  static LegacyRenderDTO fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const LegacyRenderDTO&) const = default;
};

namespace PersistenceMigration {
// Carries legacy records, in order, into a version-2 history, recording in each what the legacy
// form could not supply. Never fails and touches no file.
RenderPersistenceEnvelope migrate(const std::vector<LegacyRenderDTO>& legacy);
}  // namespace PersistenceMigration

}  // namespace LumoraDomain
