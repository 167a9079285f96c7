#pragma once
// The lane and model a picture request goes to: one case per engine, each carrying that engine's
// route record. Good/High and Fast routes are validated whenever they are written or read.
#include <variant>

#include "LumoraDomain/EngineRoutes.h"
#include "LumoraDomain/FluxKlein4BRoute.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "LumoraDomain/ImageEngineKind.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

class ImageGenerationRoute {
 public:
  using Case = std::variant<Diri2Route, CastoraVudeRoute, GoodHighRoute, FluxKlein4BRoute>;

  ImageGenerationRoute(Diri2Route route) : value_(std::move(route)) {}
  ImageGenerationRoute(CastoraVudeRoute route) : value_(std::move(route)) {}
  ImageGenerationRoute(GoodHighRoute route) : value_(std::move(route)) {}
  ImageGenerationRoute(FluxKlein4BRoute route) : value_(std::move(route)) {}

  ImageEngineKind engine() const;
  const Case& value() const { return value_; }
  const Diri2Route* diri2() const { return std::get_if<Diri2Route>(&value_); }
  const CastoraVudeRoute* castoraVude() const { return std::get_if<CastoraVudeRoute>(&value_); }
  const GoodHighRoute* goodHigh() const { return std::get_if<GoodHighRoute>(&value_); }
  const FluxKlein4BRoute* fluxKlein4B() const { return std::get_if<FluxKlein4BRoute>(&value_); }

  // Writing and reading fail with the route's own validation error for an invalid Good/High or
  // Fast route; reading fails with a decoding error for a malformed object.
  static ImageGenerationRoute fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const ImageGenerationRoute&) const = default;

  static constexpr std::string_view missingGoodHighPayload = "The Good and High route is missing its admitted pack identity";

 private:
  Case value_;
};

}  // namespace LumoraDomain
