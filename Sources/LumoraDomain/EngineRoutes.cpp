#include "LumoraDomain/EngineRoutes.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

const CastoraVudePackIdentity CastoraVudePackIdentity::placeholder{0, CastoraVudePrecision::bf16, ""};

CastoraVudePackIdentity CastoraVudePackIdentity::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return CastoraVudePackIdentity{r.required<double>("strength"), r.required<CastoraVudePrecision>("precision"),
                                 r.required<std::string>("scheduler")};
}

Value CastoraVudePackIdentity::toJson() const {
  return KeyedWriter().required("strength", strength).required("precision", precision).required("scheduler", scheduler).take();
}

const Diri2Route Diri2Route::standard{Precision::int8, TextEncoder::creative, false, QuantizationBackend::baseline,
                                      QuantizationBackend::baseline, std::nullopt};

Diri2Route Diri2Route::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return Diri2Route{r.required<Precision>("precision"),
                    r.required<TextEncoder>("encoder"),
                    r.required<bool>("turbo"),
                    r.required<QuantizationBackend>("requestedBackend"),
                    r.required<QuantizationBackend>("effectiveBackend"),
                    r.optional<std::string>("backendArchiveIdentifier")};
}

Value Diri2Route::toJson() const {
  return KeyedWriter()
      .required("precision", precision)
      .required("encoder", encoder)
      .required("turbo", turbo)
      .required("requestedBackend", requestedBackend)
      .required("effectiveBackend", effectiveBackend)
      .optional("backendArchiveIdentifier", backendArchiveIdentifier)
      .take();
}

CastoraVudeRoute CastoraVudeRoute::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return CastoraVudeRoute{r.required<double>("strength"),     r.required<CastoraVudePrecision>("precision"),
                          r.required<std::string>("scheduler"), r.required<std::int64_t>("width"),
                          r.required<std::int64_t>("height"),   r.required<std::int64_t>("steps")};
}

Value CastoraVudeRoute::toJson() const {
  return KeyedWriter()
      .required("strength", strength)
      .required("precision", precision)
      .required("scheduler", scheduler)
      .required("width", width)
      .required("height", height)
      .required("steps", steps)
      .take();
}

}  // namespace LumoraDomain
