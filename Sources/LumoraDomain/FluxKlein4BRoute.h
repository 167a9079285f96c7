#pragma once
// The Fast lane's route: the pinned pack, the pinned recipe, the picture size, an optional
// retained adapter and, once the picture is made, what the engine actually did. Every part is
// tied to the shipped checkpoint pin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

struct FluxKlein4BPackIdentity {
  std::string baseRevision;
  std::string clearRevision;

  // Fails with the pin's `FluxCheckpointError` or `FluxKlein4BRouteError(invalidIdentity)`.
  void validate() const;

  static FluxKlein4BPackIdentity fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BPackIdentity&) const = default;
};

struct FluxKlein4BAdapterIdentity {
  std::string campaign;
  float strength = 1.0f;
  std::int64_t rank = 0;
  std::int64_t alpha = 0;
  std::string trigger;

  // strength x alpha / rank, in 32-bit floats.
  float scale() const;
  // Fails with the pin's error or `invalidAdapter`.
  void validate() const;

  static FluxKlein4BAdapterIdentity fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BAdapterIdentity&) const = default;
};

// What the prompt-feature producer reported for one request.
struct FluxKlein4BFeatureProducerObservation {
  std::string modelDirectory;
  std::string lane;
  std::vector<std::int64_t> completedBlocks;
  std::string sourceCommit;
  std::int64_t sourceDirtyInputs = 0;
  bool hostInputsMatchCheckout = false;
  std::vector<std::string> hostInputsDiffering;
  bool kernelsMatchBuild = false;
  std::vector<std::string> kernelsDiffering;
  std::int64_t physicalRows = 0;
  std::int64_t validRows = 0;
  double gpuSeconds = 0;
  double wallSeconds = 0;
  std::string session;

  // Only failure: `requestMismatch`.
  void validate() const;

  static FluxKlein4BFeatureProducerObservation fromJson(const Platform::Json::Value& value,
                                                        const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BFeatureProducerObservation&) const = default;
};

// How the prompt conditioning of one request was obtained.
struct FluxKlein4BConditioningExecution {
  FluxKlein4BFeatureProducerObservation feature;
  double headHostSeconds = 0;
  double headGPUCommandSeconds = 0;
  bool cacheHit = false;

  // Only failure: `requestMismatch`.
  void validate(bool promptCacheHit) const;

  static FluxKlein4BConditioningExecution fromJson(const Platform::Json::Value& value,
                                                   const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BConditioningExecution&) const = default;
};

struct FluxKlein4BRoute;

// What the Fast engine did for one request.
struct FluxKlein4BExecution {
  enum class Mode { generate, edit, references };

  struct Picture {
    ReferenceAssetID assetID;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static Picture fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Picture&) const = default;
  };

  Mode mode = Mode::generate;
  std::uint64_t seed = 0;
  // steps + 1 noise levels, from the first level down to 0.
  std::vector<float> sigmas;
  std::vector<Picture> pictures;
  std::int64_t adapterModuleCount = 0;
  bool promptCacheHit = false;
  bool transformerReused = false;
  std::optional<FluxKlein4BConditioningExecution> conditioning;

  // Checks the execution against the route that carries it. Only failure: `requestMismatch`.
  void validate(const FluxKlein4BRoute& route) const;

  static FluxKlein4BExecution fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BExecution&) const = default;
};
LUMORA_RAW_ENUM(FluxKlein4BExecution::Mode, {FluxKlein4BExecution::Mode::generate, "generate"},
                {FluxKlein4BExecution::Mode::edit, "edit"}, {FluxKlein4BExecution::Mode::references, "references"})

struct FluxKlein4BRoute {
  static constexpr std::string_view recipeID = "flux-klein4b-distilled-bfl-empirical-mu-euler4-bf16-v1";
  static constexpr std::string_view rngRecipeID = "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1";
  static constexpr std::int64_t minimumDimension = 64;
  static constexpr std::int64_t maximumDimension = 4096;
  static constexpr std::int64_t dimensionMultiple = 16;
  // The number of transformer modules a Fast adapter binds to.
  static constexpr std::int64_t adapterModuleCount = 80;

  FluxKlein4BPackIdentity pack;
  std::string recipe;
  std::string rngRecipe;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  float guidanceScale = 0;
  std::optional<FluxKlein4BAdapterIdentity> adapter;
  std::optional<FluxKlein4BExecution> execution;

  // Always carries the pinned recipe identifiers.
  static FluxKlein4BRoute make(FluxKlein4BPackIdentity pack, std::int64_t width, std::int64_t height,
                               std::int64_t steps, float guidanceScale,
                               std::optional<FluxKlein4BAdapterIdentity> adapter = std::nullopt,
                               std::optional<FluxKlein4BExecution> execution = std::nullopt);

  // A multiple of 16 within 64...4096.
  static bool isValidDimension(std::int64_t side);

  // Fails with the pin's `FluxCheckpointError` or the first failing `FluxKlein4BRouteError`.
  void validate() const;

  // Reading keeps whatever the JSON holds; the route coding around it validates.
  static FluxKlein4BRoute fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const FluxKlein4BRoute&) const = default;
};

}  // namespace LumoraDomain
