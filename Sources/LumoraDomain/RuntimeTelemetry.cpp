#include "LumoraDomain/RuntimeTelemetry.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

bool CastoraRuntimeTelemetry::operator==(const CastoraRuntimeTelemetry& other) const {
  return adapterStrength == other.adapterStrength && Platform::Text::equal(precision, other.precision) &&
         Platform::Text::equal(scheduler, other.scheduler) && conditioningSeconds == other.conditioningSeconds &&
         diffusionSeconds == other.diffusionSeconds && vaeSeconds == other.vaeSeconds &&
         pngSeconds == other.pngSeconds && pipelineSeconds == other.pipelineSeconds &&
         requestSeconds == other.requestSeconds && stepSeconds == other.stepSeconds &&
         conditioningHit == other.conditioningHit && textTokens == other.textTokens &&
         workspaceHits == other.workspaceHits && workspaceMisses == other.workspaceMisses &&
         denseCalls == other.denseCalls && uniqueProjections == other.uniqueProjections;
}

CastoraRuntimeTelemetry CastoraRuntimeTelemetry::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  CastoraRuntimeTelemetry t;
  t.adapterStrength = r.required<double>("adapterStrength");
  t.precision = r.required<std::string>("precision");
  t.scheduler = r.required<std::string>("scheduler");
  t.conditioningSeconds = r.required<double>("conditioningSeconds");
  t.diffusionSeconds = r.required<double>("diffusionSeconds");
  t.vaeSeconds = r.required<double>("vaeSeconds");
  t.pngSeconds = r.required<double>("pngSeconds");
  t.pipelineSeconds = r.required<double>("pipelineSeconds");
  t.requestSeconds = r.required<double>("requestSeconds");
  t.stepSeconds = r.required<std::vector<double>>("stepSeconds");
  t.conditioningHit = r.required<bool>("conditioningHit");
  t.textTokens = r.required<std::int64_t>("textTokens");
  t.workspaceHits = r.required<std::int64_t>("workspaceHits");
  t.workspaceMisses = r.required<std::int64_t>("workspaceMisses");
  t.denseCalls = r.required<std::int64_t>("denseCalls");
  t.uniqueProjections = r.required<std::int64_t>("uniqueProjections");
  return t;
}

Value CastoraRuntimeTelemetry::toJson() const {
  return KeyedWriter()
      .required("adapterStrength", adapterStrength)
      .required("precision", precision)
      .required("scheduler", scheduler)
      .required("conditioningSeconds", conditioningSeconds)
      .required("diffusionSeconds", diffusionSeconds)
      .required("vaeSeconds", vaeSeconds)
      .required("pngSeconds", pngSeconds)
      .required("pipelineSeconds", pipelineSeconds)
      .required("requestSeconds", requestSeconds)
      .required("stepSeconds", stepSeconds)
      .required("conditioningHit", conditioningHit)
      .required("textTokens", textTokens)
      .required("workspaceHits", workspaceHits)
      .required("workspaceMisses", workspaceMisses)
      .required("denseCalls", denseCalls)
      .required("uniqueProjections", uniqueProjections)
      .take();
}

bool RuntimeTelemetry::operator==(const RuntimeTelemetry& other) const {
  const bool sameArchive =
      backendArchiveIdentifier.has_value() == other.backendArchiveIdentifier.has_value() &&
      (!backendArchiveIdentifier || Platform::Text::equal(*backendArchiveIdentifier, *other.backendArchiveIdentifier));
  return model == other.model && pipelines == other.pipelines && textEncoder == other.textEncoder &&
         modelLoadSeconds == other.modelLoadSeconds && requestedBackend == other.requestedBackend &&
         effectiveBackend == other.effectiveBackend && sameArchive && route == other.route && castora == other.castora;
}

RuntimeTelemetry RuntimeTelemetry::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  RuntimeTelemetry t;
  t.model = r.optional<RuntimeWarmth>("model").value_or(RuntimeWarmth::unknown);
  t.pipelines = r.optional<RuntimeWarmth>("pipelines").value_or(RuntimeWarmth::unknown);
  t.textEncoder = r.optional<RuntimeWarmth>("textEncoder").value_or(RuntimeWarmth::unknown);
  t.modelLoadSeconds = r.optional<double>("modelLoadSeconds");
  t.requestedBackend = r.optional<QuantizationBackend>("requestedBackend");
  t.effectiveBackend = r.optional<QuantizationBackend>("effectiveBackend");
  t.backendArchiveIdentifier = r.optional<std::string>("backendArchiveIdentifier");
  t.route = r.optional<ImageGenerationRoute>("route");
  t.castora = r.optional<CastoraRuntimeTelemetry>("castora");
  return t;
}

Value RuntimeTelemetry::toJson() const {
  return KeyedWriter()
      .required("model", model)
      .required("pipelines", pipelines)
      .required("textEncoder", textEncoder)
      .optional("modelLoadSeconds", modelLoadSeconds)
      .optional("requestedBackend", requestedBackend)
      .optional("effectiveBackend", effectiveBackend)
      .optional("backendArchiveIdentifier", backendArchiveIdentifier)
      .optional("route", route)
      .optional("castora", castora)
      .take();
}

}  // namespace LumoraDomain
