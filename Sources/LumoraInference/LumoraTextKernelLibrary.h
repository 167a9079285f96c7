#pragma once
// The text encoder's kernel sources, shipped in the resource bundle
// "LumoraNative_LumoraInference.bundle" (folder "Kernels", OpenCL C), compiled at run time.
#include <memory>
#include <string>
#include <vector>

namespace mtl {
class Device;
}
namespace LumoraMetal {
class Metal4KernelLibrary;
}

namespace LumoraInference {

struct LumoraTextKernelLibrary {
  static constexpr const char* kBundleName = "LumoraNative_LumoraInference.bundle";
  // The sources of the encoder's library, in order.
  static const std::vector<std::string>& resourceNames();
  // The text of "Kernels/<name>.cl"; throws Metal4KernelRuntimeError::missingBundledSource.
  static std::string source(const std::string& name);
  // One library of every source, named by the sources joined with "+".
  static std::shared_ptr<LumoraMetal::Metal4KernelLibrary> make(std::shared_ptr<mtl::Device> device);
};

}  // namespace LumoraInference
