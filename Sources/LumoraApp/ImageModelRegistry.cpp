#include "LumoraApp/ImageModelRegistry.h"

#include <algorithm>
#include <map>
#include <set>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Resources.h"
#include "Platform/Foundation/UserDirectories.h"

namespace Lumora {

namespace fs = std::filesystem;
using Platform::Json::KeyedReader;
using Platform::Json::Value;

using Model = ImageModelRegistry::Model;

// ---------------------------------------------------------------------------------------------
// Decoding

ImageModelRegistry::Steps ImageModelRegistry::Steps::fromJson(const Value& value, const Platform::Json::CodingPath& path) {
  if (value.is_number()) {
    const auto n = Platform::Json::decode<std::int64_t>(value, path);
    return Steps{n, n, n};
  }
  KeyedReader reader(value, path);
  return Steps{reader.required<std::int64_t>("default"), reader.required<std::int64_t>("min"),
               reader.required<std::int64_t>("max")};
}

ImageModelRegistry::Guidance ImageModelRegistry::Guidance::fromJson(const Value& value,
                                                                    const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  return Guidance{reader.optional<std::vector<float>>("values"), reader.optional<float>("min"),
                  reader.optional<float>("max")};
}

ImageModelRegistry::Recipe ImageModelRegistry::Recipe::fromJson(const Value& value, const Platform::Json::CodingPath& path) {
  if (value.is_string()) return Recipe{Platform::Json::decode<std::string>(value, path), std::nullopt, std::nullopt};
  KeyedReader reader(value, path);
  return Recipe{reader.required<std::string>("id"), reader.optional<std::int64_t>("steps"),
                reader.optional<std::string>("means")};
}

ImageModelRegistry::Capabilities ImageModelRegistry::Capabilities::fromJson(const Value& value,
                                                                            const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  Capabilities capabilities;
  capabilities.negativePrompt = reader.optional<bool>("negativePrompt").value_or(false);
  if (auto upscale = reader.optional<std::vector<std::string>>("upscale")) capabilities.upscale = std::move(*upscale);
  capabilities.edit = reader.optional<bool>("edit").value_or(false);
  return capabilities;
}

Model ImageModelRegistry::Model::fromJson(const Value& value, const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  Model model;
  model.id = reader.required<std::string>("id");
  model.name = reader.optional<std::string>("name");
  model.role = reader.required<std::string>("role");
  model.engine = reader.required<std::string>("engine");
  model.dir = reader.required<std::string>("dir");
  model.steps = reader.optional<Steps>("steps");
  model.guidance = reader.optional<Guidance>("guidance");
  model.recipes = reader.optional<std::vector<Recipe>>("recipes");
  model.capabilities = reader.optional<Capabilities>("capabilities");
  model.limits = reader.optional<std::string>("limits");
  model.conditioning = reader.optional<std::string>("conditioning");
  return model;
}

ImageModelRegistry ImageModelRegistry::fromJson(const Value& value, const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  return ImageModelRegistry{reader.required<std::vector<Model>>("models")};
}

Value ImageModelRegistry::Steps::toJson() const {
  return Platform::Json::KeyedWriter().required("default", defaultSteps).required("min", min).required("max", max).take();
}

Value ImageModelRegistry::Guidance::toJson() const {
  return Platform::Json::KeyedWriter().optional("values", values).optional("min", min).optional("max", max).take();
}

Value ImageModelRegistry::Recipe::toJson() const {
  return Platform::Json::KeyedWriter().required("id", id).optional("steps", steps).optional("means", means).take();
}

Value ImageModelRegistry::Capabilities::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("negativePrompt", negativePrompt)
      .required("upscale", upscale)
      .required("edit", edit)
      .take();
}

Value ImageModelRegistry::Model::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("id", id)
      .optional("name", name)
      .required("role", role)
      .required("engine", engine)
      .required("dir", dir)
      .optional("steps", steps)
      .optional("guidance", guidance)
      .optional("recipes", recipes)
      .optional("capabilities", capabilities)
      .optional("limits", limits)
      .optional("conditioning", conditioning)
      .take();
}

Value ImageModelRegistry::toJson() const { return Platform::Json::KeyedWriter().required("models", models).take(); }

// ---------------------------------------------------------------------------------------------
// Validation

namespace {

// The engines the registry knows, with the recipe ids each may offer. Built once.
const std::map<std::string, std::set<std::string>, std::less<>>& allowedRecipes() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table{
      {"diri2", {"installed-euler"}},
      {"castoraVude", {"installed-castora-euler"}},
      {"goodHigh", {"turbo6", "turbo6-dynamic", "tq18", "euler40", "ab18"}},
      {"fluxKlein4B", {"current-card-four-step"}},
      {"vuzedozH3", {}},
  };
  return table;
}

bool isVideoEngine(std::string_view engine) { return engine == "vuzedozH3"; }

// One plain folder name: the model library joins it to its root, so it must not climb out,
// nest, or end early at a NUL byte.
bool isSafeFolderName(const std::string& dir) {
  return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string::npos &&
         dir.find('\0') == std::string::npos;
}

bool isValidModel(const Model& model, std::map<std::string, std::string>& folderByEngine) {
  if (model.id.empty() || model.role.empty()) return false;
  const auto allowed = allowedRecipes().find(model.engine);
  if (allowed == allowedRecipes().end()) return false;
  if (!isSafeFolderName(model.dir)) return false;
  const auto [folder, inserted] = folderByEngine.emplace(model.engine, model.dir);
  if (!inserted && folder->second != model.dir) return false;

  const std::vector<ImageModelRegistry::Recipe> none;
  const auto& recipes = model.recipes ? *model.recipes : none;
  std::set<std::string> recipeIDs;
  for (const auto& recipe : recipes) {
    if (!recipeIDs.insert(recipe.id).second) return false;
    if (allowed->second.count(recipe.id) == 0) return false;
  }

  if (isVideoEngine(model.engine)) {
    if (model.steps) return false;
  } else {
    if (!model.steps) return false;
    const auto& steps = *model.steps;
    if (!(1 <= steps.min && steps.min <= steps.defaultSteps && steps.defaultSteps <= steps.max)) return false;
    for (const auto& recipe : recipes) {
      if (recipe.steps && (*recipe.steps < steps.min || *recipe.steps > steps.max)) return false;
    }
  }

  if (model.guidance && !model.guidance->values && !model.guidance->min && !model.guidance->max) return false;

  const std::vector<std::string> defaultUpscale{"none"};
  const auto& upscale = model.capabilities ? model.capabilities->upscale : defaultUpscale;
  std::set<std::string> seen;
  for (const auto& value : upscale) {
    if (!seen.insert(value).second) return false;
    if (value != "none" && value != "realESRGAN2x" && value != "realESRGAN4x") return false;
  }
  return true;
}

// An integer as the override file gives it: a JSON integer, not a fraction or a Boolean.
std::optional<std::int64_t> overrideInteger(const Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  try {
    return Platform::Json::decode<std::int64_t>(value);
  } catch (const Platform::Json::DecodingError&) {
    return std::nullopt;
  }
}

std::optional<std::string> readFile(const fs::path& path) {
  try {
    return Platform::FileManager::defaultManager().contentsOfFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool ImageModelRegistry::isValid(const std::vector<Model>& models) {
  std::set<std::string> ids;
  for (const auto& model : models) {
    if (!ids.insert(model.id).second) return false;
  }
  std::map<std::string, std::string> folderByEngine;
  for (const auto& model : models) {
    if (!isValidModel(model, folderByEngine)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Overrides

std::optional<std::vector<Model>> ImageModelRegistry::applyingOverrides(std::string_view data,
                                                                        const std::vector<Model>& models) {
  Value document;
  try {
    document = Platform::Json::parse(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto entries = document.find("models");
  if (entries == document.end() || !entries->is_array() || entries->empty()) return std::nullopt;

  static const std::set<std::string> permittedKeys{"id", "engine", "role", "dir", "steps"};
  std::vector<Model> adjusted = models;
  std::set<std::string> seenIDs;
  for (const Value& entry : *entries) {
    if (!entry.is_object()) return std::nullopt;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (permittedKeys.count(it.key()) == 0) return std::nullopt;
    }
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    const std::string identifier = id->get<std::string>();
    if (!seenIDs.insert(identifier).second) return std::nullopt;
    const auto model = std::find_if(adjusted.begin(), adjusted.end(),
                                    [&](const Model& candidate) { return candidate.id == identifier; });
    if (model == adjusted.end()) return std::nullopt;

    Model changed = *model;
    if (const auto engine = entry.find("engine"); engine != entry.end()) {
      if (!engine->is_string() || engine->get<std::string>() != changed.engine) return std::nullopt;
    }
    if (const auto role = entry.find("role"); role != entry.end()) {
      if (!role->is_string()) return std::nullopt;
      changed.role = role->get<std::string>();
    }
    if (const auto dir = entry.find("dir"); dir != entry.end()) {
      if (!dir->is_string()) return std::nullopt;
      changed.dir = dir->get<std::string>();
    }
    if (const auto steps = entry.find("steps"); steps != entry.end()) {
      std::optional<std::int64_t> value;
      if (steps->is_object()) {
        if (steps->size() != 1 || !steps->contains("default")) return std::nullopt;
        value = overrideInteger(steps->at("default"));
      } else {
        value = overrideInteger(*steps);
      }
      if (!value || !changed.steps) return std::nullopt;
      changed.steps->defaultSteps = *value;
    }
    *model = std::move(changed);
  }
  if (!isValid(adjusted)) return std::nullopt;
  return adjusted;
}

// ---------------------------------------------------------------------------------------------
// Loading

std::vector<Model> ImageModelRegistry::load(const std::optional<fs::path>& resource,
                                            const std::optional<fs::path>& overrideFile) {
  if (!resource) return {};
  const std::optional<std::string> data = readFile(*resource);
  if (!data) return {};
  std::vector<Model> models;
  try {
    models = fromJson(Platform::Json::parse(*data), {}).models;
  } catch (const std::exception&) {
    return {};
  }
  if (models.empty() || !isValid(models)) return {};
  if (!overrideFile) return models;
  const std::optional<std::string> overrideData = readFile(*overrideFile);
  if (!overrideData) return models;
  if (auto adjusted = applyingOverrides(*overrideData, models)) return std::move(*adjusted);
  return models;
}

std::vector<Model> ImageModelRegistry::load() {
  return load(Platform::Resources::resourcesDirectory() / std::string(resourceName), Platform::UserDirectories::dataHome() / "Lumora" / "models.json");
}

const std::vector<Model>& ImageModelRegistry::loadedModels() {
  static const std::vector<Model> models = load();
  return models;
}

std::optional<std::string> ImageModelRegistry::directory(std::string_view engine, const std::vector<Model>& models) {
  for (const auto& model : models) {
    if (model.engine == engine) return model.dir;
  }
  return std::nullopt;
}

}  // namespace Lumora
