#pragma once
// Which widths and heights each engine accepts.
#include <cstdint>
#include <optional>
#include <utility>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/ImageEngineKind.h"

namespace LumoraDomain::ImageDimensionPolicy {

inline constexpr std::int64_t supportedMinimum = 256;
inline constexpr std::int64_t supportedMaximum = 16384;
inline constexpr std::int64_t multiple = 16;

// (minimum, maximum) of each side.
std::pair<std::int64_t, std::int64_t> bounds(ImageEngineKind engine);
// 32 for Good/High, else 16.
std::int64_t alignment(ImageEngineKind engine);
bool accepts(std::int64_t value, ImageEngineKind engine);
// Both sides raised to the engine's alignment and capped at its maximum; no value when a side
// lies outside the engine's bounds or the result does not fit.
std::optional<PixelDimensions> aligned(std::int64_t width, std::int64_t height, ImageEngineKind engine);
// The value limited to 256...16384 and lowered to a multiple of 16.
std::int64_t clamped(std::int64_t value);

}  // namespace LumoraDomain::ImageDimensionPolicy
