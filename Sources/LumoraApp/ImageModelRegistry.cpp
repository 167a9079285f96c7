#include "LumoraApp/ImageModelRegistry.h"

#include <mutex>

namespace Lumora::ImageModelRegistry {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Model> models;
};

Registry& registry() {
  static Registry shared;
  return shared;
}

}  // namespace

std::vector<Model> models() {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  return shared.models;
}

void install(std::vector<Model> models) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.models = std::move(models);
}

}  // namespace Lumora::ImageModelRegistry
