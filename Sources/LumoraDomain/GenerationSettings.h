#pragma once
// The small values that say how a picture is to be made. Their coded strings appear in every
// stored draft, history entry and worker message, so raw values and case orders are fixed.
#include <cstdint>
#include <optional>
#include <variant>

#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class AspectRatio { square, portraitFourFive, portraitNineSixteen, landscapeSixteenNine, ultrawideTwentyOneNine, custom };
LUMORA_RAW_ENUM(AspectRatio, {AspectRatio::square, "square"}, {AspectRatio::portraitFourFive, "portraitFourFive"},
                {AspectRatio::portraitNineSixteen, "portraitNineSixteen"},
                {AspectRatio::landscapeSixteenNine, "landscapeSixteenNine"},
                {AspectRatio::ultrawideTwentyOneNine, "ultrawideTwentyOneNine"}, {AspectRatio::custom, "custom"})

// Width-to-height ratio of a preset; no value for `custom`.
struct AspectRatioValue {
  std::int64_t width;
  std::int64_t height;
};
std::optional<AspectRatioValue> ratio(AspectRatio aspectRatio);

// Decoding from JSON is lenient (legacy names, unknown strings become `standard`).
enum class OutputSize { draft, standard, ultra };
LUMORA_RAW_ENUM(OutputSize, {OutputSize::draft, "draft"}, {OutputSize::standard, "standard"}, {OutputSize::ultra, "ultra"})
// The long side in pixels.
std::int64_t longSide(OutputSize size);

enum class OutputUpscaling { none, realESRGAN2x, realESRGAN4x };
LUMORA_RAW_ENUM(OutputUpscaling, {OutputUpscaling::none, "none"}, {OutputUpscaling::realESRGAN2x, "realESRGAN2x"},
                {OutputUpscaling::realESRGAN4x, "realESRGAN4x"})
std::int64_t scaleFactor(OutputUpscaling upscaling);

enum class Precision { int8, int4, uniSVQ2 };
LUMORA_RAW_ENUM(Precision, {Precision::int8, "int8"}, {Precision::int4, "int4"}, {Precision::uniSVQ2, "uniSVQ2"})

// Decoding from JSON is lenient: only "original" gives `original`.
enum class TextEncoder { creative, original };
LUMORA_RAW_ENUM(TextEncoder, {TextEncoder::creative, "creative"}, {TextEncoder::original, "original"})

enum class QuantizationBackend { baseline, orbitQuant };
LUMORA_RAW_ENUM(QuantizationBackend, {QuantizationBackend::baseline, "baseline"},
                {QuantizationBackend::orbitQuant, "orbitQuant"})

// Explicit pixel dimensions. Enforces nothing itself; its users check it.
struct PixelDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;

  static PixelDimensions fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const PixelDimensions&) const = default;
};

// The output the user asked for. The custom sides are used only when `aspectRatio` is `custom`.
struct OutputSpecification {
  AspectRatio aspectRatio = AspectRatio::square;
  OutputSize size = OutputSize::standard;
  std::int64_t customWidth = 0;
  std::int64_t customHeight = 0;

  // The exact output size, no rounding. A preset whose sides are not whole pixels throws
  // `FluxKlein4BRouteError(invalidGeometry)`; custom sides are returned unchecked.
  PixelDimensions pixelDimensions() const;
  // The output size rounded into the general picture limits (256...16384, multiples of 16).
  PixelDimensions clampedPixelDimensions() const;

  static OutputSpecification fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const OutputSpecification&) const = default;
};

// Step count choice: four, eight, or a custom count.
class StepsMode {
 public:
  struct Four {
    bool operator==(const Four&) const = default;
  };
  struct Eight {
    bool operator==(const Eight&) const = default;
  };
  struct Custom {
    std::int64_t steps;
    bool operator==(const Custom&) const = default;
  };
  using Case = std::variant<Four, Eight, Custom>;

  static StepsMode four() { return StepsMode(Four{}); }
  static StepsMode eight() { return StepsMode(Eight{}); }
  static StepsMode custom(std::int64_t steps) { return StepsMode(Custom{steps}); }

  const Case& value() const { return value_; }
  // 4, 8, or the custom count when it lies in 1...32; no value otherwise.
  std::optional<std::int64_t> stepCount() const;

  static StepsMode fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const StepsMode&) const = default;

 private:
  explicit StepsMode(Case value) : value_(value) {}
  Case value_;
};

// Seed choice: a fresh random seed each time, or a fixed unsigned 64-bit seed.
class SeedMode {
 public:
  struct RandomEachTime {
    bool operator==(const RandomEachTime&) const = default;
  };
  struct Fixed {
    std::uint64_t seed;
    bool operator==(const Fixed&) const = default;
  };
  using Case = std::variant<RandomEachTime, Fixed>;

  static SeedMode randomEachTime() { return SeedMode(RandomEachTime{}); }
  static SeedMode fixed(std::uint64_t seed) { return SeedMode(Fixed{seed}); }

  const Case& value() const { return value_; }
  bool isFixed() const { return std::holds_alternative<Fixed>(value_); }
  std::optional<std::uint64_t> fixedSeed() const;

  static SeedMode fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const SeedMode&) const = default;

 private:
  explicit SeedMode(Case value) : value_(value) {}
  Case value_;
};

}  // namespace LumoraDomain

// Lenient readers: legacy and unknown strings map to a case instead of failing.
template <>
struct Platform::Json::Coder<LumoraDomain::OutputSize> {
  static LumoraDomain::OutputSize decode(const Value& v, const CodingPath& p);
  static Value encode(LumoraDomain::OutputSize s, const CodingPath&);
};

template <>
struct Platform::Json::Coder<LumoraDomain::TextEncoder> {
  static LumoraDomain::TextEncoder decode(const Value& v, const CodingPath& p);
  static Value encode(LumoraDomain::TextEncoder e, const CodingPath&);
};
