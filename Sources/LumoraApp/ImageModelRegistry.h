#pragma once
// Which models each local engine has and in which folder of the model library their files lie.
// The registry ships as the resource "lumora-models.json" and may be adjusted on one machine by
// "Lumora/models.json" in the support folder. It is read once per process, validated as a whole
// and then kept: a registry that cannot be read or breaks a rule is replaced by an empty one (the
// model library then uses its default folders), and an override that breaks a rule is ignored
// whole, never applied in part. Nothing here is reported or logged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

namespace Lumora {

struct ImageModelRegistry {
  // JSON: an integer n (default = min = max = n) or {"default", "min", "max"}, all required.
  struct Steps {
    std::int64_t defaultSteps = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;

    static Steps fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Steps&) const = default;
  };

  struct Guidance {
    std::optional<std::vector<float>> values;
    std::optional<float> min;
    std::optional<float> max;

    static Guidance fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Guidance&) const = default;
  };

  // JSON: a text (the id alone) or {"id", "steps"?, "means"?}.
  struct Recipe {
    std::string id;
    std::optional<std::int64_t> steps;
    std::optional<std::string> means;

    static Recipe fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Recipe&) const = default;
  };

  struct Capabilities {
    bool negativePrompt = false;
    std::vector<std::string> upscale{"none"};
    bool edit = false;

    static Capabilities fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Capabilities&) const = default;
  };

  struct Model {
    std::string id;
    std::optional<std::string> name;
    std::string role;
    std::string engine;  // "diri2", "castoraVude", "goodHigh", "fluxKlein4B" or "vuzedozH3"
    std::string dir;     // one folder name under the model library
    std::optional<Steps> steps;
    std::optional<Guidance> guidance;
    std::optional<std::vector<Recipe>> recipes;
    std::optional<Capabilities> capabilities;
    std::optional<std::string> limits;
    std::optional<std::string> conditioning;

    static Model fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Model&) const = default;
  };

  std::vector<Model> models;

  static ImageModelRegistry fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  // The registry's own form (steps and recipes always as objects), as tests and tools write it.
  Platform::Json::Value toJson() const;

  static constexpr std::string_view resourceName = "lumora-models.json";

  // The validated models of this process, loaded by `load()` on first use (once, even when several
  // threads ask at the same time) and never changed afterwards. Safe to read from any thread.
  static const std::vector<Model>& loadedModels();

  // The shipped resource adjusted by the override file in the support folder. Never fails.
  static std::vector<Model> load();
  // The same from explicit locations: no resource gives an empty list and then the override is
  // not read; a missing or unusable override gives the validated resource unchanged.
  static std::vector<Model> load(const std::optional<std::filesystem::path>& resource,
                                 const std::optional<std::filesystem::path>& overrideFile);

  // The `dir` of the first model whose engine key equals `engine` exactly, or none.
  static std::optional<std::string> directory(std::string_view engine, const std::vector<Model>& models);
  static std::optional<std::string> directory(std::string_view engine) { return directory(engine, loadedModels()); }

  // Whether the list passes every rule (an empty list does).
  static bool isValid(const std::vector<Model>& models);

  // The models adjusted by the bytes of an override file, or none when the override must be
  // ignored: not a JSON object with a non-empty "models" array of objects; an object with a key
  // besides "id", "engine", "role", "dir" and "steps"; an id missing, repeated or unknown; an
  // engine that differs; "steps" on a model without steps; or an adjusted list that is invalid.
  static std::optional<std::vector<Model>> applyingOverrides(std::string_view data, const std::vector<Model>& models);
};

}  // namespace Lumora
