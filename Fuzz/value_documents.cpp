// Every JSON document the value layer reads: saved requests, drafts, records, envelopes, pack
// manifests, readiness reports and the shipped checkpoint pin. Each input is offered to every
// reader; a reader may refuse it only with the system's own errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "LumoraCore/Error.h"
#include "LumoraDomain/CloudGenerationRecord.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraDomain/GoodHighPackManifest.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraDomain/PersistenceEnvelopes.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraDomain/VideoDraft.h"
#include "LumoraDomain/VideoHistoryRecord.h"
#include "LumoraDomain/VideoRequest.h"
#include "Platform/Json/Json.h"

namespace {

// Decodes, and writes back what decoded: writing must accept every value reading produced.
template <class T>
void roundTrip(const Platform::Json::Value& document) {
  try {
    const T value = T::fromJson(document, {});
    (void)Platform::Json::dump(value.toJson());
  } catch (const LumoraCore::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)LumoraDomain::FluxCheckpoint::loadFrom(text);
  Platform::Json::Value document;
  try {
    document = Platform::Json::parse(text);
  } catch (const LumoraCore::Error&) {
    return 0;
  }
  using namespace LumoraDomain;
  roundTrip<GenerationRequest>(document);
  roundTrip<GenerationDraft>(document);
  roundTrip<VideoRequest>(document);
  roundTrip<VideoDraft>(document);
  roundTrip<RenderRecord>(document);
  roundTrip<VideoHistoryRecord>(document);
  roundTrip<CloudGenerationRecord>(document);
  roundTrip<GoodHighPackManifest>(document);
  roundTrip<ModelReadinessReport>(document);
  roundTrip<DraftPersistenceEnvelope>(document);
  roundTrip<RenderPersistenceEnvelope>(document);
  roundTrip<LegacyRenderDTO>(document);
  roundTrip<ReferenceAssetDescriptor>(document);
  return 0;
}
