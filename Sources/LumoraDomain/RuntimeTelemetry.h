#pragma once
// What the runtime reported about one picture job: how warm the model, pipelines and text encoder
// were, the model load time, the quantisation backends asked for and used, the weight archive,
// the route that ran and, for the Classic engine, its own timings and counters. No range is
// checked: values are kept as given.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ImageGenerationRoute.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class RuntimeWarmth { cold, warm, unknown };
LUMORA_RAW_ENUM(RuntimeWarmth, {RuntimeWarmth::cold, "cold"}, {RuntimeWarmth::warm, "warm"},
                {RuntimeWarmth::unknown, "unknown"})

// The Classic engine's own report of one job. Every key is required.
struct CastoraRuntimeTelemetry {
  double adapterStrength = 0;
  std::string precision;  // as the engine names it
  std::string scheduler;  // as the engine names it
  double conditioningSeconds = 0;
  double diffusionSeconds = 0;
  double vaeSeconds = 0;
  double pngSeconds = 0;
  double pipelineSeconds = 0;
  double requestSeconds = 0;
  std::vector<double> stepSeconds;  // in step order
  bool conditioningHit = false;
  std::int64_t textTokens = 0;
  std::int64_t workspaceHits = 0;
  std::int64_t workspaceMisses = 0;
  std::int64_t denseCalls = 0;
  std::int64_t uniqueProjections = 0;

  bool operator==(const CastoraRuntimeTelemetry& other) const;

  static CastoraRuntimeTelemetry fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// Reading tolerates missing warmth (read as `unknown`) and nothing else; warmth is always
// written. A present route is checked while it is read and written.
struct RuntimeTelemetry {
  RuntimeWarmth model = RuntimeWarmth::unknown;
  RuntimeWarmth pipelines = RuntimeWarmth::unknown;
  RuntimeWarmth textEncoder = RuntimeWarmth::unknown;
  std::optional<double> modelLoadSeconds;
  std::optional<QuantizationBackend> requestedBackend;
  std::optional<QuantizationBackend> effectiveBackend;
  std::optional<std::string> backendArchiveIdentifier;
  std::optional<ImageGenerationRoute> route;
  std::optional<CastoraRuntimeTelemetry> castora;

  bool operator==(const RuntimeTelemetry& other) const;

  static RuntimeTelemetry fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
