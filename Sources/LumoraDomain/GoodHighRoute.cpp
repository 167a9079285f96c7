#include "LumoraDomain/GoodHighRoute.h"

#include <cmath>
#include <set>

#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

std::optional<std::string> textFormat(GoodHighPrecision precision) {
  switch (precision) {
    case GoodHighPrecision::int8ConvRotBF16: return std::nullopt;
    case GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE:
    case GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder: return "native-int8-g32";
    case GoodHighPrecision::nativeBF16TextH256DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder: return "native-bf16";
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ditPackVersion(GoodHighPrecision precision) {
  switch (precision) {
    case GoodHighPrecision::int8ConvRotBF16: return std::nullopt;
    case GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE:
    case GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16TextH256DiTFP16EncoderBF16Decoder: return 1;
    case GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder: return 2;
    case GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder: return 3;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> vaePackVersion(GoodHighPrecision precision) {
  switch (precision) {
    case GoodHighPrecision::int8ConvRotBF16: return std::nullopt;
    case GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE: return 1;
    default: return 3;
  }
}

GoodHighPackIdentity GoodHighPackIdentity::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return GoodHighPackIdentity{r.required<GoodHighPrecision>("precision")};
}

Value GoodHighPackIdentity::toJson() const { return KeyedWriter().required("precision", precision).take(); }

namespace {

[[noreturn]] void fail(GoodHighRouteErrorKind kind) { throw GoodHighRouteError(kind); }

bool isValidSide(std::int64_t side) { return side >= 256 && side <= 16384 && side % 16 == 0; }

}  // namespace

void GoodHighAdapterSource::validate() const {
  if (path.empty() || path.front() != '/') fail(GoodHighRouteErrorKind::invalidAdapter);
  if (bytes == 0) fail(GoodHighRouteErrorKind::invalidAdapter);
  if (rank < 1 || rank > 1024) fail(GoodHighRouteErrorKind::invalidAdapter);
  if (!std::isfinite(alpha) || !(alpha > 0.0f)) fail(GoodHighRouteErrorKind::invalidAdapter);
}

GoodHighAdapterSource GoodHighAdapterSource::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return GoodHighAdapterSource{r.required<std::string>("path"), r.required<std::uint64_t>("bytes"),
                               r.required<std::uint32_t>("rank"), r.required<float>("alpha")};
}

Value GoodHighAdapterSource::toJson() const {
  return KeyedWriter().required("path", path).required("bytes", bytes).required("rank", rank).required("alpha", alpha).take();
}

void GoodHighAdapterIdentity::validate() const {
  if (name.empty() || !std::isfinite(strength) || moduleCount < 1) fail(GoodHighRouteErrorKind::invalidAdapter);
  if (source) source->validate();
}

GoodHighAdapterIdentity GoodHighAdapterIdentity::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  GoodHighAdapterIdentity out;
  out.name = r.optional<std::string>("name").value_or(std::string(GoodHighTurbo::adapterName));
  out.strength = r.required<float>("strength");
  out.moduleCount = r.required<std::int64_t>("moduleCount");
  out.source = r.optional<GoodHighAdapterSource>("source");
  return out;
}

Value GoodHighAdapterIdentity::toJson() const {
  return KeyedWriter()
      .required("name", name)
      .required("strength", strength)
      .required("moduleCount", moduleCount)
      .optional("source", source)
      .take();
}

GoodHighAdapterIdentity GoodHighTurbo::adapterIdentity() {
  return GoodHighAdapterIdentity{std::string(adapterName), strength, moduleCount, std::nullopt};
}

void GoodHighRoute::validate() const {
  const GoodHighMode mode = recipe.mode();
  recipe.validate(steps);
  if (!isValidSide(width) || !isValidSide(height)) fail(GoodHighRouteErrorKind::invalidGeometry);
  if (mode != GoodHighMode::turbo || recipe == GoodHighRecipe::dynamicExponentialEuler) {
    if (width % 32 != 0 || height % 32 != 0) fail(GoodHighRouteErrorKind::invalidGeometry);
  }
  if (steps < 1 || steps > 40) fail(GoodHighRouteErrorKind::invalidGeometry);
  if (adapters.size() > maximumAdapters) fail(GoodHighRouteErrorKind::invalidGeometry);
  if (mode != GoodHighMode::turbo) {
    for (const auto& adapter : adapters) {
      if (!adapter.source) fail(GoodHighRouteErrorKind::invalidAdapter);
    }
  }
  switch (pack.precision) {
    case GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder:
    case GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder:
      if (!adapters.empty() || mode == GoodHighMode::turbo) fail(GoodHighRouteErrorKind::invalidAdapter);
      break;
    case GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder:
      if (!adapters.empty() || mode != GoodHighMode::turbo) fail(GoodHighRouteErrorKind::invalidAdapter);
      break;
    default: break;
  }
  if (execution) {
    const std::int64_t forwardsPerStep = recipe.guidance > 1.0f ? 2 : 1;
    if (mode == GoodHighMode::turbo || execution->velocityEvaluations != steps ||
        execution->modelForwards != steps * forwardsPerStep) {
      fail(GoodHighRouteErrorKind::requestMismatch);
    }
  }
  for (const auto& adapter : adapters) adapter.validate();
  std::set<std::string> keys;
  for (const auto& adapter : adapters) {
    const std::string& key = adapter.source ? adapter.source->path : adapter.name;
    if (!keys.insert(key).second) fail(GoodHighRouteErrorKind::duplicateAdapter);
  }
}

bool GoodHighRoute::usesTurboRecipe() const {
  auto it = GoodHighRecipe::turboStepCounts.find(recipe.id);
  return it != GoodHighRecipe::turboStepCounts.end() && it->second == steps;
}

GoodHighRoute GoodHighRoute::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  GoodHighRoute out;
  out.pack = r.required<GoodHighPackIdentity>("pack");
  out.recipe = r.required<GoodHighRecipe>("recipe");
  out.width = r.required<std::int64_t>("width");
  out.height = r.required<std::int64_t>("height");
  out.steps = r.required<std::int64_t>("steps");
  out.adapters = r.required<std::vector<GoodHighAdapterIdentity>>("adapters");
  out.execution = r.optional<GoodHighExecution>("execution");
  return out;
}

Value GoodHighRoute::toJson() const {
  return KeyedWriter()
      .required("pack", pack)
      .required("recipe", recipe)
      .required("width", width)
      .required("height", height)
      .required("steps", steps)
      .required("adapters", adapters)
      .optional("execution", execution)
      .take();
}

}  // namespace LumoraDomain

LumoraDomain::GoodHighPrecision Platform::Json::Coder<LumoraDomain::GoodHighPrecision>::decode(const Value& v,
                                                                                               const CodingPath& p) {
  std::string raw = Coder<std::string>::decode(v, p);
  if (raw == LumoraDomain::LegacyIdentifiers::goodHighPrecision()) {
    return LumoraDomain::GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder;
  }
  if (auto precision = fromRawValue<LumoraDomain::GoodHighPrecision>(raw)) return *precision;
  throwDataCorrupted(p, "Unknown image precision: " + raw);
}

Platform::Json::Value Platform::Json::Coder<LumoraDomain::GoodHighPrecision>::encode(LumoraDomain::GoodHighPrecision e,
                                                                                     const CodingPath&) {
  return Value(std::string(rawValue(e)));
}
