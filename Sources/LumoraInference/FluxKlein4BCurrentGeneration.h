#pragma once
// "generation.json" of the current Fast model folder: which pinned checkpoint it holds and exactly
// how a picture is made with it. Encoded only; the Fast lane reads it back with its own mirror.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraInference/FluxKlein4BGlintraAssets.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraInference {

// The current folder's JSON form: pretty-printed, keys sorted by their bytes at every level, every
// "/" written as "\/", no trailing newline.
std::string currentFolderJSONData(const Platform::Json::Value& value);

struct FluxKlein4BCurrentGeneration {
  FluxKlein4BCurrentGeneration() = delete;

  static constexpr std::string_view schemaID = "lumora.flux-klein4b.generation.v2";

  struct Model {
    std::string id, revision, variant, variantRevision;
    Platform::Json::Value toJson() const;
  };
  struct SizePolicy {
    std::int64_t multiple = 16, minimum = 64, maximum = 4096;
    bool hiddenResize = false;
    Platform::Json::Value toJson() const;
  };
  struct Image {
    std::string recipe;
    std::int64_t steps = 0;
    float guidanceScale = 0;
    std::string solver = "Euler";
    std::string statePrecision = "bf16";
    SizePolicy sizePolicy;
    Platform::Json::Value toJson() const;
  };
  struct Seed {
    std::string recipe;
    Platform::Json::Value toJson() const;
  };
  struct Text {
    std::string model, precision;
    std::vector<std::int64_t> hiddenTaps;
    std::int64_t hiddenWidth = 0, sequenceLength = 0;
    std::string padding, chatTemplateRole;
    bool enableThinking = false;
    std::string messages, promptTransform, truncation;
    Platform::Json::Value toJson() const;
  };
  struct Conditioning {
    std::string model = "Glintra";
    std::string current = "~/Models/glintra-current";
    std::string protocolID = "glintra.feature.v1";
    std::string lane = "bf16";
    std::vector<std::int64_t> completedBlocks{14, 21, 28, 35, 42};
    std::vector<std::int64_t> targetShape{512, 3, 2560};
    std::string inputTextSource = "exact_restricted_flux_teacher_render";
    std::string framing = "raw_verbatim";
    std::string normalization = "nfc";
    bool bos = false;
    std::string rowAlignment = "same-render-utf8-end-byte-plus-evaluated-pad-ordinal-v1";
    std::string runtimeReferences = "producer-current by reference; implementation identity is observed, not learned lineage";
    std::string truncation = "original first512-token target grid";
    Platform::Json::Value toJson() const;
  };
  struct References {
    std::string recipe = "klein4b-original-VAE-posterior-mean-concatenation";
    std::string ordering = "input array order";
    std::string timeOffsets = "10*(index+1)";
    std::string attention = "full concatenated generated-and-reference token attention";
    bool separate9BKV = false;
    Platform::Json::Value toJson() const;
  };
  struct Adapters {
    std::string applicationRecipe = "flux-klein4b-clear-original-basis-bf16-lora-requant-convrot1024-v1";
    std::int64_t rank = 0, alpha = 0;
    std::string scaling = "strength*alpha/rank, no hidden trigger insertion";
    std::optional<std::string> defaultAdapter;  // written as null whatever it holds
    Platform::Json::Value toJson() const;
  };
  struct Card {
    std::string schema{schemaID};
    Model model;
    Image image;
    Seed seed;
    std::optional<Text> text;
    std::optional<Conditioning> conditioning;
    References references;
    Adapters adapters;
    Platform::Json::Value toJson() const;
  };

  // The card for validated `assets` and the shipped pin, in the current folder's JSON form. Fails
  // with the assets' or pin's error, or "Native RNG and Glintra current recipe differ".
  static std::string cardData(const FluxKlein4BGlintraAssets& assets);
};

}  // namespace LumoraInference
