#include "LumoraDomain/ImageGenerationRoute.h"

#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/SavedImageKey.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

ImageEngineKind ImageGenerationRoute::engine() const {
  switch (value_.index()) {
    case 0: return ImageEngineKind::diri2;
    case 1: return ImageEngineKind::castoraVude;
    case 2: return ImageEngineKind::goodHigh;
    default: return ImageEngineKind::fluxKlein4B;
  }
}

Value ImageGenerationRoute::toJson() const {
  KeyedWriter w;
  w.required("engine", engine());
  if (const auto* r = diri2()) w.required("diri2", *r);
  if (const auto* r = castoraVude()) w.required("castoraVude", *r);
  if (const auto* r = goodHigh()) {
    r->validate();
    w.required("goodHigh", *r);
  }
  if (const auto* r = fluxKlein4B()) {
    r->validate();
    w.required("fluxKlein4B", *r);
  }
  return w.take();
}

ImageGenerationRoute ImageGenerationRoute::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  switch (r.required<ImageEngineKind>("engine")) {
    case ImageEngineKind::diri2: return ImageGenerationRoute(r.required<Diri2Route>("diri2"));
    case ImageEngineKind::castoraVude:
      if (r.containsKey("castoraVude")) return ImageGenerationRoute(r.required<CastoraVudeRoute>("castoraVude"));
      return ImageGenerationRoute(r.required<CastoraVudeRoute>("sorcenVude"));
    case ImageEngineKind::goodHigh: {
      // Older routes stored the payload under the masked legacy engine name.
      SavedImageKey legacyKey(LegacyIdentifiers::goodHighEngineName());
      auto route = r.optionalFirst<GoodHighRoute>({"goodHigh", legacyKey.stringValue});
      if (!route) r.throwDataCorrupted("goodHigh", std::string(missingGoodHighPayload));
      route->validate();
      return ImageGenerationRoute(std::move(*route));
    }
    case ImageEngineKind::fluxKlein4B: {
      auto route = r.required<FluxKlein4BRoute>("fluxKlein4B");
      route.validate();
      return ImageGenerationRoute(std::move(route));
    }
  }
  r.throwDataCorrupted("engine", "Unknown engine");
}

}  // namespace LumoraDomain
