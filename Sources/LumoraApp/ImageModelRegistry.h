#pragma once
// The process-wide image model registry, as far as the model library reads it: the engine and
// library folder name of each registered model, in registry order. The composition root loads
// the shipped registry (with the user's overrides merged in) and installs its models once at
// start-up; until then, and in programs that never install one, the registry is empty and every
// engine keeps its default library folder.
#include <string>
#include <vector>

namespace Lumora::ImageModelRegistry {

struct Model {
  std::string engine;  // an engine's raw value, such as "goodHigh"
  std::string dir;     // the engine's folder name inside the model library
  bool operator==(const Model&) const = default;
};

// The installed models (a copy). Safe from any thread.
std::vector<Model> models();

// Replaces the installed models. Safe from any thread.
void install(std::vector<Model> models);

}  // namespace Lumora::ImageModelRegistry
