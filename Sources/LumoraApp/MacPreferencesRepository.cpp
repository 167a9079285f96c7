#include "LumoraApp/MacPreferencesRepository.h"

#include "LumoraApp/PersistenceFile.h"
#include "LumoraDomain/PersistenceEnvelopes.h"

namespace Lumora {

std::optional<LumoraDomain::GenerationDraft> MacPreferencesRepository::loadDraft() {
  const std::optional<std::string> data = PersistenceFile::readIfPresent(*files_, url_);
  if (!data) return std::nullopt;
  return LumoraDomain::DraftPersistenceEnvelope::fromJson(Platform::Json::parse(*data), {}).draft;
}

void MacPreferencesRepository::saveDraft(const LumoraDomain::GenerationDraft& draft) {
  LumoraDomain::DraftPersistenceEnvelope envelope;
  envelope.version = LumoraDomain::currentPersistenceVersion;
  envelope.draft = draft;
  PersistenceFile::write(*files_, url_, envelope.toJson());
}

}  // namespace Lumora
