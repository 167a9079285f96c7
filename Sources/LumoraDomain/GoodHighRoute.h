#pragma once
// What the native Good/High engine must run: pack precision, recipe, size, steps, adapters and,
// after a run, its execution counts. Every route is validated before it is coded or run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraDomain/GoodHighExecution.h"
#include "LumoraDomain/GoodHighRecipe.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class GoodHighPrecision {
  int8ConvRotBF16,
  nativeInt8G32TextH256DiTBF16VAE,
  nativeInt8G32TextH256DiTFP16EncoderBF16Decoder,
  nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder,
  nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder,
  nativeBF16TextH256DiTFP16EncoderBF16Decoder,
  nativeBF16TextBF16DiTFP16EncoderBF16Decoder,
  nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder,
};
LUMORA_RAW_ENUM(
    GoodHighPrecision, {GoodHighPrecision::int8ConvRotBF16, "int8-convrot-text-dit-bf16-vae"},
    {GoodHighPrecision::nativeInt8G32TextH256DiTBF16VAE, "native-int8g32-text-h256-dit-bf16-vae"},
    {GoodHighPrecision::nativeInt8G32TextH256DiTFP16EncoderBF16Decoder,
     "native-int8g32-text-h256-dit-fp16-encoder-bf16-decoder"},
    {GoodHighPrecision::nativeInt8G32TextBF16DiTFP16EncoderBF16Decoder,
     "native-int8g32-text-bf16-dit-fp16-encoder-bf16-decoder"},
    {GoodHighPrecision::nativeInt8G32TextMixedDiTFP16EncoderBF16Decoder,
     "native-int8g32-text-mixed-dit-fp16-encoder-bf16-decoder"},
    {GoodHighPrecision::nativeBF16TextH256DiTFP16EncoderBF16Decoder,
     "native-bf16-text-h256-dit-fp16-encoder-bf16-decoder"},
    {GoodHighPrecision::nativeBF16TextBF16DiTFP16EncoderBF16Decoder,
     "native-bf16-text-bf16-dit-fp16-encoder-bf16-decoder"},
    {GoodHighPrecision::nativeBF16DistilledMergedTextBF16DiTFP16EncoderBF16Decoder,
     "native-bf16-distilled-merged-text-bf16-dit-fp16-encoder-bf16-decoder"})

// The format of the pack's text-encoder component; none for the legacy precision.
std::optional<std::string> textFormat(GoodHighPrecision precision);
// Format versions of the transformer and autoencoder components.
std::optional<std::uint32_t> ditPackVersion(GoodHighPrecision precision);
std::optional<std::uint32_t> vaePackVersion(GoodHighPrecision precision);

// The admitted pack a route belongs to.
struct GoodHighPackIdentity {
  GoodHighPrecision precision = GoodHighPrecision::int8ConvRotBF16;

  static GoodHighPackIdentity fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighPackIdentity&) const = default;
};

// Where an external low-rank adapter comes from.
struct GoodHighAdapterSource {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint32_t rank = 0;
  float alpha = 0;

  // Absolute path, non-zero size, rank 1...1024, finite positive alpha; else `invalidAdapter`.
  void validate() const;

  static GoodHighAdapterSource fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighAdapterSource&) const = default;
};

// One adapter applied by a route; no source for an adapter shipped inside the pack.
struct GoodHighAdapterIdentity {
  std::string name;
  float strength = 1.0f;
  std::int64_t moduleCount = 0;
  std::optional<GoodHighAdapterSource> source;

  void validate() const;

  static GoodHighAdapterIdentity fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighAdapterIdentity&) const = default;
};

// Constants of the turbo adapter a Good/High pack may carry.
namespace GoodHighTurbo {
inline constexpr std::string_view componentName = "native-turbo-adapter";
inline constexpr std::string_view adapterName = "turbo-six-step-r128";
inline constexpr std::string_view relativePath = "adapters/turbo.luw";
inline constexpr std::int64_t rank = 128;
inline constexpr std::int64_t alpha = 128;
inline constexpr float strength = 1.0f;
inline constexpr std::int64_t moduleCount = 227;
GoodHighAdapterIdentity adapterIdentity();
}  // namespace GoodHighTurbo

struct GoodHighRoute {
  GoodHighPackIdentity pack;
  GoodHighRecipe recipe;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  std::vector<GoodHighAdapterIdentity> adapters;
  std::optional<GoodHighExecution> execution;

  static constexpr std::size_t maximumAdapters = 3;

  // Throws the first failing `GoodHighRouteError`, in a fixed order of checks.
  void validate() const;
  // The recipe id is a turbo recipe and the steps equal its step count.
  bool usesTurboRecipe() const;

  // Reading does not validate; the route coding around it does.
  static GoodHighRoute fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighRoute&) const = default;
};

}  // namespace LumoraDomain

// Reading accepts the legacy precision identifier too; an unknown one is
// "Unknown image precision: <identifier>".
template <>
struct Platform::Json::Coder<LumoraDomain::GoodHighPrecision> {
  static LumoraDomain::GoodHighPrecision decode(const Value& v, const CodingPath& p);
  static Value encode(LumoraDomain::GoodHighPrecision e, const CodingPath&);
};
