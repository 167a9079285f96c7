#pragma once
// The Fast lane's reading of "generation.json": accepted only when it states exactly the one
// contract the in-process engine implements. Nothing is ever substituted or defaulted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraImageHeadManifest.h"
#include "Platform/Json/JsonFwd.h"

namespace Lumora {

struct MacFluxGenerationCard {
  struct Model {
    std::string id, revision, variant, variantRevision;
    bool operator==(const Model&) const = default;
    static Model fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct SizePolicy {
    std::int64_t multiple = 0, minimum = 0, maximum = 0;
    bool hiddenResize = false;
    bool operator==(const SizePolicy&) const = default;
    static SizePolicy fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Image {
    std::string recipe;
    std::int64_t steps = 0;
    float guidanceScale = 0;
    std::string solver, statePrecision;
    SizePolicy sizePolicy;
    bool operator==(const Image&) const = default;
    static Image fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Seed {
    std::string recipe;
    bool operator==(const Seed&) const = default;
    static Seed fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Text {
    std::string model, precision;
    std::vector<std::int64_t> hiddenTaps;
    std::int64_t hiddenWidth = 0, sequenceLength = 0;
    std::string padding, chatTemplateRole;
    bool enableThinking = false;
    std::string messages, promptTransform, truncation;
    bool operator==(const Text&) const = default;
    static Text fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Conditioning {
    std::string model, current, protocolID, lane;
    std::vector<std::int64_t> completedBlocks, targetShape;
    std::string inputTextSource, framing, normalization;
    bool bos = false;
    std::string rowAlignment, runtimeReferences, truncation;
    bool operator==(const Conditioning&) const = default;
    static Conditioning fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct References {
    std::string recipe, ordering, timeOffsets, attention;
    bool separate9BKV = false;
    bool operator==(const References&) const = default;
    static References fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };
  struct Adapters {
    std::string applicationRecipe;
    std::int64_t rank = 0, alpha = 0;
    std::string scaling;
    std::optional<std::string> defaultAdapter;  // key "default"
    bool operator==(const Adapters&) const = default;
    static Adapters fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
    Platform::Json::Value toJson() const;
  };

  std::string schema;
  Model model;
  Image image;
  Seed seed;
  std::optional<Text> text;
  std::optional<Conditioning> conditioning;
  References references;
  Adapters adapters;

  bool operator==(const MacFluxGenerationCard&) const = default;

  // The only adapter rank and alpha the engine applies; the shipped pin states the same.
  static constexpr std::int64_t adapterRank = 32;
  static constexpr std::int64_t adapterAlpha = 16;

  // Historical contracts: "Historical FLUX v1 settings remain blocked; an actual Glintra v2 head is
  // required."; any other difference: "The current FLUX decoding contract is unsupported; no
  // settings were substituted". The pin's load error passes through.
  void validate(const LumoraInference::GlintraImageHeadManifest& trainedHead) const;

  static MacFluxGenerationCard fromJson(const Platform::Json::Value& value,
                                        const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

}  // namespace Lumora
