#pragma once
// Legacy names that older drafts and records used and that readers still accept. They are kept
// masked (`LumoraCore::LumoraRuntimeIdentifier`) and unmasked each time they are asked for.
// Readers look them up through `SavedImageKey`; nothing ever writes them.
#include <array>
#include <cstdint>
#include <string>

namespace LumoraDomain::LegacyIdentifiers {

// Draft keys under which older drafts kept the Good/High settings, read only when the current
// key ("goodHighMode", "goodHighGuidance", "restoredGoodHighRoute", "goodHighControls") is absent.
inline constexpr std::array<std::uint8_t, 10> maskedGoodHighModeKey = {0xCB, 0xC4, 0xD1, 0xCC, 0xD3,
                                                                       0xC0, 0xE8, 0xCA, 0xC1, 0xC0};
inline constexpr std::array<std::uint8_t, 14> maskedGoodHighGuidanceKey = {0xCB, 0xC4, 0xD1, 0xCC, 0xD3, 0xC0, 0xE2,
                                                                           0xD0, 0xCC, 0xC1, 0xC4, 0xCB, 0xC6, 0xC0};
inline constexpr std::array<std::uint8_t, 19> maskedRestoredGoodHighRouteKey = {
    0xD7, 0xC0, 0xD6, 0xD1, 0xCA, 0xD7, 0xC0, 0xC1, 0xEB, 0xC4, 0xD1, 0xCC, 0xD3, 0xC0, 0xF7, 0xCA, 0xD0, 0xD1, 0xC0};
inline constexpr std::array<std::uint8_t, 14> maskedGoodHighControlsKey = {0xCB, 0xC4, 0xD1, 0xCC, 0xD3, 0xC0, 0xE6,
                                                                           0xCA, 0xCB, 0xD1, 0xD7, 0xCA, 0xC9, 0xD6};

// An engine name that reads as `goodHigh`; it is also the key under which older routes stored
// the Good/High route payload.
inline constexpr std::array<std::uint8_t, 12> maskedGoodHighEngineName = {0xC9, 0xD0, 0xC8, 0xCA, 0xD7, 0xC4,
                                                                          0xEB, 0xC4, 0xD1, 0xCC, 0xD3, 0xC0};

// A precision identifier that reads as the distilled merged BF16 Good/High precision.
inline constexpr std::array<std::uint8_t, 28> maskedGoodHighPrecision = {
    0xCB, 0xC4, 0xD1, 0xCC, 0xD3, 0xC0, 0x88, 0xC7, 0xC3, 0x94, 0x93, 0x88, 0xC1, 0xCC,
    0xD6, 0xD1, 0xCC, 0xC9, 0xC9, 0xC0, 0xC1, 0x88, 0xC8, 0xC0, 0xD7, 0xC2, 0xC0, 0xC1};

// The unmasked texts.
std::string goodHighModeKey();
std::string goodHighGuidanceKey();
std::string restoredGoodHighRouteKey();
std::string goodHighControlsKey();
std::string goodHighEngineName();
std::string goodHighPrecision();

}  // namespace LumoraDomain::LegacyIdentifiers
