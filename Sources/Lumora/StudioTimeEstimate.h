#pragma once
// How long pictures with the current settings took in this run ("~13 to 15s first · ~4s
// repeat"): the observed acceptance-to-history durations of finished pictures whose settings
// fingerprint equals the draft's, first (cold) and repeat (warm) runs apart. It predicts nothing.
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/GoodHighRecipe.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraPresentation/StudioStates.h"
#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

struct RouteTimingKey {
  LumoraDomain::ImageEngineKind engine = LumoraDomain::ImageEngineKind::diri2;
  std::optional<LumoraDomain::GoodHighRecipe> goodHighRecipe;
  std::optional<std::vector<LumoraDomain::GoodHighAdapterIdentity>> goodHighAdapters;
  std::optional<LumoraDomain::GoodHighPrecision> goodHighPrecision;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  LumoraDomain::OutputUpscaling upscaling = LumoraDomain::OutputUpscaling::none;
  LumoraDomain::EditMode editMode = LumoraDomain::EditMode::none;
  bool hasSource = false;
  bool transparentBackground = false;
  std::int64_t referenceCount = 0;
  bool operator==(const RouteTimingKey&) const = default;

  static RouteTimingKey ofDraft(const LumoraDomain::GenerationDraft& draft,
                                const LumoraPresentation::StudioReadiness& readiness);
  // None for a derived copy, a record without its request, or a request without an output size.
  static std::optional<RouteTimingKey> ofRecord(const LumoraDomain::RenderRecord& record);
};

struct ObservedDurations {
  std::vector<double> first;
  std::vector<double> repeat;
};

struct StudioTimeEstimate {
  static constexpr const char* help =
      "Observed on this Mac in this app session, from acceptance through durable history. Matches engine, recipe, "
      "guidance, runtime, size, steps, upscale and source/reference mode. First and repeat runs remain separate. "
      "Older history and other hardware are excluded.";

  static ObservedDurations observedDurations(const LumoraPresentation::StudioStore& store);
  static std::optional<std::string> rangeText(const std::vector<double>& seconds);
  static std::optional<std::string> estimateText(const std::vector<double>& first, const std::vector<double>& repeat);
  // The caption for the store, or none when nothing matches.
  static std::optional<std::string> caption(const LumoraPresentation::StudioStore& store);
};

}  // namespace Lumora
