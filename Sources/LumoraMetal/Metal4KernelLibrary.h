#pragma once
// The kernel library: shader sources shipped in the resource bundle
// "LumoraNative_LumoraMetal.bundle" (folder "Kernels", OpenCL C files "<name>.cl") compiled at
// run time into one library, and compute pipelines for its functions by threadgroup shape,
// each built once and cached. Safe for concurrent use; shared by the operators that use it.
//
// One process-wide lock serialises every library and pipeline compilation (taken before a
// library's own lock, which guards only its two maps).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "LumoraMetal/PipelineKey.h"
#include "Platform/Metal/Compiler.h"

namespace mtl {
class Archive;
class ComputePipelineState;
class Device;
class Library;
class PipelineDataSetSerializer;
}  // namespace mtl

namespace LumoraMetal {

class Metal4KernelLibrary {
 public:
  static constexpr const char* kBundleName = "LumoraNative_LumoraMetal.bundle";

  // Compiles `source` under `name` (every other constructor ends here). Without `options`:
  // language version 4.1 with fast math; given options keep everything but the language
  // version, which becomes 4.1. A pipeline archive location survives the environment gating
  // of resolvedPipelineArchiveURL. Throws Metal4KernelRuntimeError.
  static std::shared_ptr<Metal4KernelLibrary> fromSource(std::shared_ptr<mtl::Device> device, const std::string& source,
                                                         const std::string& name,
                                                         std::optional<mtl::CompileOptions> options = std::nullopt,
                                                         std::optional<std::filesystem::path> pipelineArchiveURL = std::nullopt);
  // One resource; "LumoraPrimitives" stands for its whole group, any other name for its file alone.
  static std::shared_ptr<Metal4KernelLibrary> fromResource(std::shared_ptr<mtl::Device> device, const std::string& resource,
                                                           std::optional<mtl::CompileOptions> options = std::nullopt,
                                                           std::optional<std::filesystem::path> pipelineArchiveURL = std::nullopt);
  // Resources in order, group names expanded, each file once; named by the request joined with "+".
  static std::shared_ptr<Metal4KernelLibrary> make(std::shared_ptr<mtl::Device> device,
                                                   const std::vector<std::string>& resources,
                                                   std::optional<mtl::CompileOptions> options = std::nullopt,
                                                   std::optional<std::filesystem::path> pipelineArchiveURL = std::nullopt);

  // The sources of a group name, in order (no value for a name that is not a group).
  static std::optional<std::vector<std::string>> group(const std::string& name);
  // The files `make` reads for a request: group names expanded, first occurrences kept.
  static std::vector<std::string> orderedResources(const std::vector<std::string>& requested);
  // The kernel resource bundle folder: the one in the resources folder when present, else the
  // module bundle found once per process. Throws LumoraCore::Error when there is none.
  static std::filesystem::path kernelBundle();
  // The text of "Kernels/<name>.cl" in `bundle`. Throws missingBundledSource or sourceUnreadable.
  static std::string loadSource(const std::string& name, const std::filesystem::path& bundle);
  static std::string source(const std::string& name);
  // The "Kernels" folder of the kernel bundle; throws missingBundledSource("Kernels") without one.
  static std::filesystem::path kernelsDirectoryURL();
  // The archive location after gating by the environment: none when METAL_LOAD_INTERPOSER or
  // MTL_DEBUG_LAYER is exactly "1" or DYLD_INSERT_LIBRARIES contains "GPUToolsCapture".
  static std::optional<std::filesystem::path> resolvedPipelineArchiveURL(
      const std::optional<std::filesystem::path>& requested, const std::map<std::string, std::string>& environment);
  // The process environment as a map.
  static std::map<std::string, std::string> processEnvironment();

  // The pipeline of `function` for threads per threadgroup width x height x depth (all zero:
  // no fixed shape). Throws pipelineCompilationFailed; nothing is cached then.
  std::shared_ptr<mtl::ComputePipelineState> pipeline(const std::string& function, int64_t width, int64_t height,
                                                      int64_t depth);
  void prewarmTextKernels();
  // The function a cached pipeline was built from (entries outlive removeCachedPipelines()).
  std::optional<std::string> functionName(const mtl::ComputePipelineState* pipeline) const;
  bool hasCachedPipelines() const;
  int64_t cachedPipelineCount() const;
  void removeCachedPipelines();
  bool hasLookupArchive() const { return lookupArchive_ != nullptr; }
  // Writes the captured programs to the archive location (a unique temporary name, then a
  // rename). True when written; never throws. Saves of one library run one at a time.
  bool savePipelineArchive();

  const std::shared_ptr<mtl::Device>& device() const { return device_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<mtl::Library>& library() const { return library_; }
  const mtl::CompileOptions& compileOptions() const { return options_; }
  const std::optional<std::filesystem::path>& pipelineArchiveURL() const { return pipelineArchiveURL_; }

 private:
  Metal4KernelLibrary() = default;

  std::shared_ptr<mtl::Device> device_;
  std::string name_;
  std::shared_ptr<mtl::Compiler> compiler_;
  std::shared_ptr<mtl::Library> library_;
  mtl::CompileOptions options_;
  mutable std::mutex lock_;
  std::unordered_map<PipelineKey, std::shared_ptr<mtl::ComputePipelineState>, PipelineKeyHash> pipelines_;
  // By pipeline serial: an address may be reused by another pipeline once this one is freed.
  std::unordered_map<uint64_t, std::string> pipelineFunctionNames_;
  std::shared_ptr<mtl::PipelineDataSetSerializer> pipelineSerializer_;
  std::shared_ptr<mtl::Archive> lookupArchive_;
  std::optional<std::filesystem::path> pipelineArchiveURL_;
  // Held for a whole save; taken with no other lock of the library held.
  std::mutex saveLock_;
};

}  // namespace LumoraMetal
