#include "LumoraMetal/Metal4KernelLibrary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "Platform/Foundation/Resources.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/PipelineArchive.h"

extern char** environ;

namespace LumoraMetal {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kPrimitivesGroup = {
    "LumoraPrimitives",
    "LumoraPrimitivesNormalization",
    "LumoraPrimitivesConvolution",
    "LumoraPrimitivesAttention",
    "LumoraPrimitivesUniSVQ2",
    "LumoraPrimitivesUniSVQ2Runtime",
    "LumoraPrimitivesUtility",
    "LumoraTextVisionPrimitives",
    "LumoraPrimitivesDecode",
    "LumoraPrimitivesDecodeAttention",
    "LumoraPrimitivesDecodePrepare",
    "LumoraNativeInt4MPP",
    "LumoraPrimitivesGlintra",
    "LumoraTokenSelection",
    "LumoraPrimitivesTail",
    "LumoraPrimitivesLoRA",
    "LumoraPrimitivesGlintraMulti",
    "LumoraPrimitivesSelectiveHead",
    "LumoraPrimitivesGlintraLayerSupport",
    "LumoraPrimitivesGlintraLayerStages",
    "LumoraPrimitivesGlintraLayer",
    "LumoraVisionPrimitives",
    "LumoraVisionReferencePrimitives",
    "LumoraTextSuffix",
};

const std::vector<std::string> kFluxVAEConvolutionGroup = {
    "LumoraFluxVAEConvolution",
    "LumoraFluxVAEGroupNormAttention",
    "LumoraFluxVAEConvolutionPatch",
};

// Serialises every library and pipeline compilation of the process.
std::mutex& kernelCompileLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

bool isValidUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The module bundle, looked for once per process beside the program and in the build tree.
std::optional<fs::path> moduleBundle() {
  static std::once_flag once;
  static std::optional<fs::path>* found = new std::optional<fs::path>();
  std::call_once(once, [] {
    std::vector<fs::path> candidates{Platform::Resources::resourcesDirectory()};
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back(executable.parent_path().parent_path() / "share" / "lumora");
      candidates.push_back(executable.parent_path());
    }
    candidates.push_back(LUMORA_BUILD_RESOURCES_DIR);
    candidates.push_back(LUMORA_INSTALL_RESOURCES_DIR);
    for (const auto& candidate : candidates) {
      fs::path bundle = candidate / Metal4KernelLibrary::kBundleName;
      if (fs::is_directory(bundle, ec)) {
        *found = bundle;
        return;
      }
    }
  });
  return *found;
}

}  // namespace

std::optional<std::vector<std::string>> Metal4KernelLibrary::group(const std::string& name) {
  if (name == kPrimitivesGroup.front()) return kPrimitivesGroup;
  if (name == kFluxVAEConvolutionGroup.front()) return kFluxVAEConvolutionGroup;
  return std::nullopt;
}

std::vector<std::string> Metal4KernelLibrary::orderedResources(const std::vector<std::string>& requested) {
  std::vector<std::string> ordered;
  for (const auto& each : requested) {
    for (const auto& name : group(each).value_or(std::vector<std::string>{each})) {
      if (std::find(ordered.begin(), ordered.end(), name) == ordered.end()) ordered.push_back(name);
    }
  }
  return ordered;
}

fs::path Metal4KernelLibrary::kernelBundle() {
  if (auto bundle = Platform::Resources::bundle(kBundleName)) return *bundle;
  if (auto bundle = moduleBundle()) return *bundle;
  throw LumoraCore::Error("unable to find bundle named LumoraNative_LumoraMetal");
}

std::string Metal4KernelLibrary::loadSource(const std::string& name, const fs::path& bundle) {
  fs::path file = bundle / "Kernels" / (name + ".cl");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Metal4KernelRuntimeError::missingBundledSource(name);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) throw Metal4KernelRuntimeError::sourceUnreadable(file.string(), "the file could not be read");
  std::string text = buffer.str();
  if (!isValidUTF8(text)) throw Metal4KernelRuntimeError::sourceUnreadable(file.string(), "the file is not valid UTF-8");
  return text;
}

std::string Metal4KernelLibrary::source(const std::string& name) { return loadSource(name, kernelBundle()); }

fs::path Metal4KernelLibrary::kernelsDirectoryURL() {
  fs::path folder = kernelBundle() / "Kernels";
  std::error_code ec;
  bool isFolder = fs::is_directory(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("kernelsDirectoryURL", folder, ec);
  if (!isFolder) throw Metal4KernelRuntimeError::missingBundledSource("Kernels");
  return folder;
}

std::optional<fs::path> Metal4KernelLibrary::resolvedPipelineArchiveURL(const std::optional<fs::path>& requested,
                                                                        const std::map<std::string, std::string>& environment) {
  if (!requested) return std::nullopt;
  auto value = [&](const char* key) -> const std::string* {
    auto it = environment.find(key);
    return it == environment.end() ? nullptr : &it->second;
  };
  if (const auto* interposer = value("METAL_LOAD_INTERPOSER"); interposer && *interposer == "1") return std::nullopt;
  if (const auto* debugLayer = value("MTL_DEBUG_LAYER"); debugLayer && *debugLayer == "1") return std::nullopt;
  if (const auto* inserted = value("DYLD_INSERT_LIBRARIES");
      inserted && inserted->find("GPUToolsCapture") != std::string::npos) {
    return std::nullopt;
  }
  return requested;
}

std::map<std::string, std::string> Metal4KernelLibrary::processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

std::shared_ptr<Metal4KernelLibrary> Metal4KernelLibrary::fromSource(std::shared_ptr<mtl::Device> device,
                                                                     const std::string& source, const std::string& name,
                                                                     std::optional<mtl::CompileOptions> options,
                                                                     std::optional<fs::path> pipelineArchiveURL) {
  std::shared_ptr<Metal4KernelLibrary> library(new Metal4KernelLibrary());
  library->device_ = std::move(device);
  library->name_ = name;
  library->pipelineArchiveURL_ = resolvedPipelineArchiveURL(pipelineArchiveURL, processEnvironment());
  if (library->pipelineArchiveURL_) {
    library->pipelineSerializer_ = library->device_->makePipelineDataSetSerializer(
        {static_cast<uint32_t>(mtl::PipelineDataSetSerializerConfiguration::captureBinaries)});
    try {
      library->lookupArchive_ = library->device_->makeArchive(*library->pipelineArchiveURL_);
    } catch (const mtl::Error&) {
      // No archive yet, or one that cannot be used: compile from source.
    }
  }
  try {
    library->compiler_ = library->device_->makeCompiler({name + ".compiler", library->pipelineSerializer_});
  } catch (const mtl::Error& error) {
    throw Metal4KernelRuntimeError::libraryCompilationFailed("compiler creation: " + error.description());
  }
  if (options) {
    library->options_ = *options;
    library->options_.languageVersion = mtl::kLanguageVersion4_1;
  } else {
    library->options_ = mtl::CompileOptions{};
    library->options_.languageVersion = mtl::kLanguageVersion4_1;
    library->options_.mathMode = mtl::MathMode::fast;
  }
  std::vector<std::shared_ptr<mtl::Archive>> archives;
  if (library->lookupArchive_) archives.push_back(library->lookupArchive_);
  std::lock_guard compileLock(kernelCompileLock());
  try {
    library->library_ = library->compiler_->makeLibrary({name, source, library->options_}, archives);
  } catch (const Metal4KernelRuntimeError&) {
    throw;
  } catch (const mtl::Error& error) {
    throw Metal4KernelRuntimeError::libraryCompilationFailed(error.description());
  }
  return library;
}

std::shared_ptr<Metal4KernelLibrary> Metal4KernelLibrary::fromResource(std::shared_ptr<mtl::Device> device,
                                                                       const std::string& resource,
                                                                       std::optional<mtl::CompileOptions> options,
                                                                       std::optional<fs::path> pipelineArchiveURL) {
  if (resource == kPrimitivesGroup.front()) {
    return make(std::move(device), kPrimitivesGroup, std::move(options), std::move(pipelineArchiveURL));
  }
  fs::path bundle = kernelBundle();
  try {
    std::string text = loadSource(resource, bundle);
    return fromSource(std::move(device), text, resource, std::move(options), std::move(pipelineArchiveURL));
  } catch (const Metal4KernelRuntimeError&) {
    throw;
  } catch (const std::exception& error) {
    throw Metal4KernelRuntimeError::sourceUnreadable((bundle / "Kernels" / (resource + ".cl")).string(), error.what());
  }
}

std::shared_ptr<Metal4KernelLibrary> Metal4KernelLibrary::make(std::shared_ptr<mtl::Device> device,
                                                               const std::vector<std::string>& resources,
                                                               std::optional<mtl::CompileOptions> options,
                                                               std::optional<fs::path> pipelineArchiveURL) {
  fs::path bundle = kernelBundle();
  std::vector<std::string> ordered = orderedResources(resources);
  std::string text;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) text += "\n";
    text += loadSource(ordered[i], bundle);
  }
  std::string name;
  for (size_t i = 0; i < resources.size(); ++i) name += (i > 0 ? "+" : "") + resources[i];
  return fromSource(std::move(device), text, name, std::move(options), std::move(pipelineArchiveURL));
}

std::shared_ptr<mtl::ComputePipelineState> Metal4KernelLibrary::pipeline(const std::string& function, int64_t width,
                                                                          int64_t height, int64_t depth) {
  PipelineKey key{function, width, height, depth};
  {
    std::lock_guard lock(lock_);
    if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  }
  if (!library_->hasFunction(function)) {
    auto names = library_->functionNames();
    std::sort(names.begin(), names.end());
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i > 0 ? ", " : "") + names[i];
    throw Metal4KernelRuntimeError::pipelineCompilationFailed(
        function, "function is absent from compiled Metal library (available: " + list + ")");
  }
  mtl::ComputePipelineDescriptor descriptor;
  descriptor.label = "Lumora." + function;
  descriptor.function = {function, library_};
  descriptor.requiredThreadsPerThreadgroup = {width, height, depth};
  if (width >= 1) descriptor.maxTotalThreadsPerThreadgroup = width * height * depth;

  std::lock_guard compileLock(kernelCompileLock());
  {
    std::lock_guard lock(lock_);
    if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  }
  std::shared_ptr<mtl::ComputePipelineState> made;
  try {
    made = compiler_->makeComputePipelineState(descriptor);
  } catch (const Metal4KernelRuntimeError&) {
    throw;
  } catch (const mtl::Error& error) {
    throw Metal4KernelRuntimeError::pipelineCompilationFailed(function, error.description());
  }
  std::lock_guard lock(lock_);
  auto [it, inserted] = pipelines_.emplace(key, made);
  if (inserted) pipelineFunctionNames_[made->serial()] = function;
  return it->second;
}

void Metal4KernelLibrary::prewarmTextKernels() {
  pipeline("native_text_modulate_rms_bf16", 0, 0, 0);
  pipeline("native_text_euler_step_bf16", 0, 0, 0);
}

std::optional<std::string> Metal4KernelLibrary::functionName(const mtl::ComputePipelineState* pipeline) const {
  if (pipeline == nullptr) return std::nullopt;
  std::lock_guard lock(lock_);
  if (auto it = pipelineFunctionNames_.find(pipeline->serial()); it != pipelineFunctionNames_.end()) return it->second;
  return std::nullopt;
}

bool Metal4KernelLibrary::hasCachedPipelines() const {
  std::lock_guard lock(lock_);
  return !pipelines_.empty();
}

int64_t Metal4KernelLibrary::cachedPipelineCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int64_t>(pipelines_.size());
}

void Metal4KernelLibrary::removeCachedPipelines() {
  std::lock_guard lock(lock_);
  pipelines_.clear();
}

bool Metal4KernelLibrary::savePipelineArchive() {
  if (!pipelineSerializer_ || !pipelineArchiveURL_) return false;
  std::lock_guard saveLock(saveLock_);
  const fs::path& destination = *pipelineArchiveURL_;
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return false;
  }
  try {
    // Publishes through a temporary name of its own, so other processes saving the same
    // archive never tear it.
    pipelineSerializer_->serializeAsArchiveAndFlush(destination);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace LumoraMetal
