#pragma once
// The fixed geometry of the native Good/High model and the rule that turns an image size into
// its token count.
#include <array>
#include <cstdint>

#include "LumoraCore/CaseError.h"

namespace LumoraDomain {

enum class GoodHighModelContractErrorKind { invalidModelGeometry, invalidImageGeometry, arithmeticOverflow };
LUMORA_RAW_ENUM(GoodHighModelContractErrorKind,
                {GoodHighModelContractErrorKind::invalidModelGeometry, "invalidModelGeometry"},
                {GoodHighModelContractErrorKind::invalidImageGeometry, "invalidImageGeometry"},
                {GoodHighModelContractErrorKind::arithmeticOverflow, "arithmeticOverflow"})

class GoodHighModelContractError : public LumoraCore::CaseError<GoodHighModelContractErrorKind> {
 public:
  using CaseError::CaseError;
};

namespace GoodHighModelGeometry {

inline constexpr std::int64_t headWidth = 128;
inline constexpr std::int64_t latentChannels = 64;
inline constexpr std::int64_t pixelsPerToken = 16;
inline constexpr std::array<std::int64_t, 3> ropeAxes = {16, 56, 56};
inline constexpr float ropeTheta = 10000.0f;
inline constexpr std::int64_t maximumReferenceImages = 10;
inline constexpr std::int64_t minimumImageSide = 256;
inline constexpr std::int64_t maximumImageSide = 16384;

// A multiple of 16 within 256...16384.
bool isValidImageSide(std::int64_t side);

// (width / 16) x (height / 16); throws `invalidImageGeometry` unless both sides are valid.
std::int64_t imageTokenCount(std::int64_t width, std::int64_t height);

}  // namespace GoodHighModelGeometry

}  // namespace LumoraDomain
