#pragma once
// The picture VAE's one weight file (the FLUX.2 BF16 VAE in safetensors form) and what the VAE
// keeps of it on the GPU.
//
// FluxKlein4BVAESource accepts the file only when its byte size and its whole tensor inventory
// (names, shapes, element types) are exactly the FLUX.2 VAE's. FluxKlein4BVAEOperators copies
// every weight once into its own shared GPU buffer (checked finite then), compiles the kernel
// library and builds the 16 pipelines; both are immutable once built.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LumoraMetal/Metal4DispatchOperation.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/Types.h"
#include "SafeTensorsKit/SafeTensorDType.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

namespace mtl {
class Buffer;
class ComputePipelineState;
class Device;
}  // namespace mtl

namespace LumoraMetal {
class Metal4KernelLibrary;
}

namespace LumoraInference {

// One tensor of the FLUX.2 VAE file as it must be stored.
struct FluxVAETensorSpec {
  std::string name;
  std::vector<int64_t> shape;
  SafeTensorsKit::SafeTensorDType dtype;
};

// The file's exact byte size and its 251 tensors, in a fixed order (outside tensors, then the
// encoder's and decoder's blocks).
inline constexpr int64_t kFluxVAEFileBytes = 168120878;
const std::vector<FluxVAETensorSpec>& fluxVAETensorInventory();

// The kernels the VAE dispatches and the threads per threadgroup each is built for.
struct FluxVAEKernel {
  const char* name;
  int64_t threads;
};
const std::array<FluxVAEKernel, 16>& fluxVAEKernels();

class FluxKlein4BVAESource {
 public:
  // Throws FluxKlein4BWeightError: "Original FLUX.2 BF16 VAE file size differs" (checked before
  // anything is parsed), "Original FLUX.2 VAE tensor inventory differs", "Original FLUX.2 VAE
  // tensor geometry/dtype differs: <name>"; a missing or empty file or a malformed header
  // throws the file reader's error.
  explicit FluxKlein4BVAESource(const std::filesystem::path& url);

  const SafeTensorsKit::SafeTensorsFile& archive() const { return archive_; }

 private:
  SafeTensorsKit::SafeTensorsFile archive_;
};

class FluxKlein4BVAEOperators {
 public:
  // Throws the kernel library's errors, "FLUX VAE weight allocation failed: <name>" and
  // "FLUX VAE nonfinite original tensor: <name>, element=<index>".
  FluxKlein4BVAEOperators(const FluxKlein4BVAESource& source, std::shared_ptr<mtl::Device> device);

  // The resources the library is compiled from: the VAE's shared element-wise kernels and the
  // convolution group (its three sources).
  static std::vector<std::string> libraryResources();
  static mtl::CompileOptions compileOptions();

  // Throws "FLUX VAE tensor absent: <name>".
  std::shared_ptr<mtl::Buffer> tensor(const std::string& name) const;
  // One dispatch: every buffer bound whole at offset 0, (threads, 1, 1) per threadgroup, no
  // threadgroup memory, a barrier before it. Throws "FLUX VAE pipeline absent: <name>".
  LumoraMetal::Metal4DispatchOperation operation(const std::string& kernel,
                                                 const std::vector<std::shared_ptr<mtl::Buffer>>& bindings,
                                                 mtl::Size threadgroups, int64_t threads) const;

  // A shared buffer holding a copy of `bytes`, labelled "flux.vae." + name, checked finite.
  static std::shared_ptr<mtl::Buffer> makeWeightBuffer(std::span<const uint8_t> bytes, const std::shared_ptr<mtl::Device>& device,
                                                       const std::string& name);

  const std::shared_ptr<LumoraMetal::Metal4KernelLibrary>& library() const { return library_; }
  const std::map<std::string, std::shared_ptr<mtl::Buffer>>& weights() const { return weights_; }
  const std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>>& pipelines() const { return pipelines_; }

  // For tests of the execution's failure paths: operators with a weight or a pipeline replaced
  // or removed (no value removes it).
  FluxKlein4BVAEOperators withWeight(const std::string& name, std::shared_ptr<mtl::Buffer> buffer) const;
  FluxKlein4BVAEOperators withoutPipeline(const std::string& kernel) const;

 private:
  FluxKlein4BVAEOperators() = default;

  std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library_;
  std::map<std::string, std::shared_ptr<mtl::Buffer>> weights_;
  std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> pipelines_;
};

}  // namespace LumoraInference
