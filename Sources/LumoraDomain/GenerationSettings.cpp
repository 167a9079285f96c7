#include "LumoraDomain/GenerationSettings.h"

#include <algorithm>

#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

std::optional<AspectRatioValue> ratio(AspectRatio aspectRatio) {
  switch (aspectRatio) {
    case AspectRatio::square: return AspectRatioValue{1, 1};
    case AspectRatio::portraitFourFive: return AspectRatioValue{4, 5};
    case AspectRatio::portraitNineSixteen: return AspectRatioValue{9, 16};
    case AspectRatio::landscapeSixteenNine: return AspectRatioValue{16, 9};
    case AspectRatio::ultrawideTwentyOneNine: return AspectRatioValue{21, 9};
    case AspectRatio::custom: return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t longSide(OutputSize size) {
  switch (size) {
    case OutputSize::draft: return 512;
    case OutputSize::standard: return 1024;
    case OutputSize::ultra: return 2048;
  }
  return 1024;
}

std::int64_t scaleFactor(OutputUpscaling upscaling) {
  switch (upscaling) {
    case OutputUpscaling::none: return 1;
    case OutputUpscaling::realESRGAN2x: return 2;
    case OutputUpscaling::realESRGAN4x: return 4;
  }
  return 1;
}

PixelDimensions PixelDimensions::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return PixelDimensions{r.required<std::int64_t>("width"), r.required<std::int64_t>("height")};
}

Value PixelDimensions::toJson() const { return KeyedWriter().required("width", width).required("height", height).take(); }

PixelDimensions OutputSpecification::pixelDimensions() const {
  auto r = ratio(aspectRatio);
  if (!r) return PixelDimensions{customWidth, customHeight};
  const std::int64_t L = longSide(size);
  const std::int64_t M = std::max(r->width, r->height);
  if ((L * r->width) % M != 0 || (L * r->height) % M != 0) {
    throw FluxKlein4BRouteError(FluxKlein4BRouteErrorKind::invalidGeometry);
  }
  return PixelDimensions{L * r->width / M, L * r->height / M};
}

namespace {

std::int64_t roundDownTo16(std::int64_t v) { return v - v % 16; }

}  // namespace

PixelDimensions OutputSpecification::clampedPixelDimensions() const {
  auto r = ratio(aspectRatio);
  if (!r) {
    auto clamp = [](std::int64_t v) { return roundDownTo16(std::clamp<std::int64_t>(v, 256, 16384)); };
    return PixelDimensions{clamp(customWidth), clamp(customHeight)};
  }
  const std::int64_t L = longSide(size);
  if (r->width < r->height) {
    std::int64_t width = roundDownTo16(std::max<std::int64_t>(L * r->width / r->height, 256));
    return PixelDimensions{width, L};
  }
  std::int64_t height = roundDownTo16(std::clamp<std::int64_t>(L * r->height / r->width, 256, 16384));
  return PixelDimensions{L, height};
}

OutputSpecification OutputSpecification::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return OutputSpecification{r.required<AspectRatio>("aspectRatio"), r.required<OutputSize>("size"),
                             r.required<std::int64_t>("customWidth"), r.required<std::int64_t>("customHeight")};
}

Value OutputSpecification::toJson() const {
  return KeyedWriter()
      .required("aspectRatio", aspectRatio)
      .required("size", size)
      .required("customWidth", customWidth)
      .required("customHeight", customHeight)
      .take();
}

std::optional<std::int64_t> StepsMode::stepCount() const {
  if (std::holds_alternative<Four>(value_)) return 4;
  if (std::holds_alternative<Eight>(value_)) return 8;
  std::int64_t n = std::get<Custom>(value_).steps;
  if (n >= 1 && n <= 32) return n;
  return std::nullopt;
}

StepsMode StepsMode::fromJson(const Value& value, const CodingPath& path) {
  std::string key = Platform::Json::singleCaseKey(value, path, {"four", "eight", "custom"});
  KeyedReader payload = Platform::Json::casePayload(value, path, key);
  if (key == "four") return four();
  if (key == "eight") return eight();
  return custom(payload.required<std::int64_t>("_0"));
}

Value StepsMode::toJson() const {
  using Platform::Json::caseObject;
  if (std::holds_alternative<Four>(value_)) return caseObject("four");
  if (std::holds_alternative<Eight>(value_)) return caseObject("eight");
  return caseObject("custom", KeyedWriter().required("_0", std::get<Custom>(value_).steps).take());
}

std::optional<std::uint64_t> SeedMode::fixedSeed() const {
  if (const auto* f = std::get_if<Fixed>(&value_)) return f->seed;
  return std::nullopt;
}

SeedMode SeedMode::fromJson(const Value& value, const CodingPath& path) {
  std::string key = Platform::Json::singleCaseKey(value, path, {"randomEachTime", "fixed"});
  KeyedReader payload = Platform::Json::casePayload(value, path, key);
  if (key == "randomEachTime") return randomEachTime();
  return fixed(payload.required<std::uint64_t>("_0"));
}

Value SeedMode::toJson() const {
  using Platform::Json::caseObject;
  if (const auto* f = std::get_if<Fixed>(&value_)) {
    return caseObject("fixed", KeyedWriter().required("_0", f->seed).take());
  }
  return caseObject("randomEachTime");
}

}  // namespace LumoraDomain

LumoraDomain::OutputSize Platform::Json::Coder<LumoraDomain::OutputSize>::decode(const Value& v, const CodingPath& p) {
  using LumoraDomain::OutputSize;
  std::string raw = Coder<std::string>::decode(v, p);
  if (raw == "draft") return OutputSize::draft;
  if (raw == "ultra" || raw == "2k" || raw == "2048") return OutputSize::ultra;
  // "standard", the legacy "large", and anything unknown.
  return OutputSize::standard;
}

LumoraDomain::TextEncoder Platform::Json::Coder<LumoraDomain::TextEncoder>::decode(const Value& v,
                                                                                   const CodingPath& p) {
  std::string raw = Coder<std::string>::decode(v, p);
  return raw == "original" ? LumoraDomain::TextEncoder::original : LumoraDomain::TextEncoder::creative;
}

Platform::Json::Value Platform::Json::Coder<LumoraDomain::OutputSize>::encode(LumoraDomain::OutputSize s,
                                                                              const CodingPath&) {
  return Value(std::string(rawValue(s)));
}

Platform::Json::Value Platform::Json::Coder<LumoraDomain::TextEncoder>::encode(LumoraDomain::TextEncoder e,
                                                                               const CodingPath&) {
  return Value(std::string(rawValue(e)));
}
