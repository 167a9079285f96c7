#include "Lumora/StudioTimeEstimate.h"

#include <algorithm>
#include <cmath>

namespace Lumora {

using LumoraDomain::EditMode;
using LumoraDomain::ImageEngineKind;

RouteTimingKey RouteTimingKey::ofDraft(const LumoraDomain::GenerationDraft& draft,
                                       const LumoraPresentation::StudioReadiness& readiness) {
  const LumoraDomain::ModelReadinessReport* report = nullptr;
  if (const auto* r = readiness.as<LumoraPresentation::StudioReadiness::Ready>()) report = &r->report;
  if (const auto* r = readiness.as<LumoraPresentation::StudioReadiness::SetupRequired>()) report = &r->report;
  RouteTimingKey key;
  key.engine = draft.imageEngine;
  if (key.engine == ImageEngineKind::goodHigh) {
    const bool adapters = report && !report->goodHighAdapters.empty();
    key.goodHighRecipe = draft.goodHighRecipe(adapters ? LumoraDomain::GoodHighRecipe::fixedEuler
                                                       : LumoraDomain::GoodHighRecipe::dynamicExponentialEuler);
    if (report) key.goodHighAdapters = report->goodHighAdapters;
    if (report && report->goodHighPack) key.goodHighPrecision = report->goodHighPack->precision;
  }
  const auto controls = draft.defaultModeControls();
  key.width = controls.width;
  key.height = controls.height;
  key.steps = controls.steps;
  key.upscaling = LumoraDomain::OutputUpscaling::none;
  key.editMode = draft.editMode;
  key.hasSource = draft.editMode != EditMode::none && draft.editSource.has_value();
  key.transparentBackground = key.engine == ImageEngineKind::goodHigh && draft.transparentBackground;
  key.referenceCount = std::int64_t(draft.styleReferences.size()) +
                       (draft.editMode == EditMode::inpaint && draft.inpaintMaskAsset ? 1 : 0);
  return key;
}

std::optional<RouteTimingKey> RouteTimingKey::ofRecord(const LumoraDomain::RenderRecord& record) {
  if (record.derivation || !record.effectiveRequest) return std::nullopt;
  const auto& request = *record.effectiveRequest;
  if (!request.outputWidth() || !request.outputHeight()) return std::nullopt;
  RouteTimingKey key;
  key.engine = request.engine();
  if (const auto* route = request.goodHighRoute()) {
    key.goodHighRecipe = route->recipe;
    key.goodHighAdapters = route->adapters;
    key.goodHighPrecision = route->pack.precision;
  }
  key.width = *request.outputWidth();
  key.height = *request.outputHeight();
  key.steps = request.steps();
  key.upscaling = request.upscaling();
  key.editMode = request.editMode();
  key.transparentBackground = request.transparentBackground();
  key.hasSource = request.referenceAsset().has_value();
  key.referenceCount = std::int64_t(request.styleReferences().size()) + (request.inpaintMaskAsset() ? 1 : 0);
  return key;
}

ObservedDurations StudioTimeEstimate::observedDurations(const LumoraPresentation::StudioStore& store) {
  ObservedDurations out;
  const RouteTimingKey draftKey = RouteTimingKey::ofDraft(store.draft(), store.readiness());
  for (const auto& record : store.history()) {
    const auto key = RouteTimingKey::ofRecord(record);
    if (!key || !(*key == draftKey)) continue;
    const auto found = store.acceptanceToHistoryDurations.find(record.id);
    if (found == store.acceptanceToHistoryDurations.end()) continue;
    const double seconds = found->second;
    if (!std::isfinite(seconds) || seconds <= 0) continue;
    const bool warm = record.telemetry && record.telemetry->model == LumoraDomain::RuntimeWarmth::warm;
    (warm ? out.repeat : out.first).push_back(seconds);
  }
  return out;
}

std::optional<std::string> StudioTimeEstimate::rangeText(const std::vector<double>& seconds) {
  if (seconds.empty()) return std::nullopt;
  const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
  const auto lower = static_cast<long long>(std::ceil(*low));
  const auto upper = static_cast<long long>(std::ceil(*high));
  if (lower == upper) return "~" + std::to_string(lower) + "s";
  return "~" + std::to_string(lower) + " to " + std::to_string(upper) + "s";
}

std::optional<std::string> StudioTimeEstimate::estimateText(const std::vector<double>& first,
                                                            const std::vector<double>& repeat) {
  const auto a = rangeText(first);
  const auto b = rangeText(repeat);
  if (a && b) return *a + " first · " + *b + " repeat";
  if (a) return *a + " first";
  if (b) return *b + " repeat";
  return std::nullopt;
}

std::optional<std::string> StudioTimeEstimate::caption(const LumoraPresentation::StudioStore& store) {
  const auto durations = observedDurations(store);
  return estimateText(durations.first, durations.repeat);
}

}  // namespace Lumora
