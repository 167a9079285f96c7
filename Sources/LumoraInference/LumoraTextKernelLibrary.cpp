#include "LumoraInference/LumoraTextKernelLibrary.h"

#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "Platform/Foundation/Resources.h"

namespace LumoraInference {

const std::vector<std::string>& LumoraTextKernelLibrary::resourceNames() {
  static const std::vector<std::string> names{"LumoraTextProjection", "LumoraTextCopies", "LumoraTextLayer", "LumoraTextSelectiveHead"};
  return names;
}

std::string LumoraTextKernelLibrary::source(const std::string& name) {
  auto text = Platform::Resources::readResource(kBundleName, "Kernels/" + name + ".cl");
  if (!text) throw LumoraMetal::Metal4KernelRuntimeError::missingBundledSource(name);
  return *text;
}

std::shared_ptr<LumoraMetal::Metal4KernelLibrary> LumoraTextKernelLibrary::make(std::shared_ptr<mtl::Device> device) {
  std::string joinedSource;
  std::string joinedName;
  for (const auto& name : resourceNames()) {
    joinedSource += source(name);
    joinedSource += "\n";
    joinedName += (joinedName.empty() ? "" : "+") + name;
  }
  return LumoraMetal::Metal4KernelLibrary::fromSource(std::move(device), joinedSource, joinedName);
}

}  // namespace LumoraInference
