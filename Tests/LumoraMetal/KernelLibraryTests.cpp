// The kernel library over a resources folder of the test's own: small OpenCL C sources in
// "LumoraNative_LumoraMetal.bundle/Kernels".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/PipelineArchive.h"
#include "LumoraMetal/Metal4KernelRuntimeError.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Library.h"
#include "Support/GpuTesting.h"
#include "Support/TemporaryDirectory.h"

namespace {

using LumoraMetal::Metal4KernelLibrary;
using LumoraMetal::Metal4KernelRuntimeError;
using Kind = Metal4KernelRuntimeError::Kind;

std::string kernelNamed(const std::string& resource) {
  std::string name = "k_" + resource;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// One tiny kernel per file, named after the file, so a library's functions tell which files it read.
std::string kernelFile(const std::string& resource) {
  return "__kernel void " + kernelNamed(resource) + "(LUMORA_BUFFER(int, out)) { LUMORA_BIND(int, out); out[0] = 1; }\n";
}

class KernelLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = TestSupport::gpuDevice();
    const char* previous = std::getenv("LUMORA_RESOURCES_DIR");
    if (previous != nullptr) previousResources = previous;
    ::setenv("LUMORA_RESOURCES_DIR", resources.path().c_str(), 1);
    for (const auto& group : {"LumoraPrimitives", "LumoraFluxVAEConvolution"}) {
      auto names = *Metal4KernelLibrary::group(group);
      for (const auto& name : names) writeKernel(name, kernelFile(name));
    }
    writeKernel("LumoraTextBF16", kernelFile("LumoraTextBF16"));
    writeKernel("Pair", R"CL(
__kernel void beta(LUMORA_BUFFER(float, x)) { LUMORA_BIND(float, x); x[0] = 2.0f; }
__kernel void alpha(LUMORA_BUFFER(float, x)) { LUMORA_BIND(float, x); x[0] = 1.0f; }
__kernel void native_text_modulate_rms_bf16(LUMORA_BUFFER(float, x)) { LUMORA_BIND(float, x); x[0] = 3.0f; }
)CL");
  }
  void TearDown() override {
    if (previousResources) {
      ::setenv("LUMORA_RESOURCES_DIR", previousResources->c_str(), 1);
    } else {
      ::unsetenv("LUMORA_RESOURCES_DIR");
    }
  }

  std::filesystem::path kernels() const { return resources / Metal4KernelLibrary::kBundleName / "Kernels"; }
  void writeKernel(const std::string& name, const std::string& text) { TestSupport::writeFile(kernels() / (name + ".cl"), text); }

  std::vector<std::string> sortedFunctions(const Metal4KernelLibrary& library) {
    auto names = library.library()->functionNames();
    std::sort(names.begin(), names.end());
    return names;
  }

  template <class Body>
  Metal4KernelRuntimeError errorOf(Body body) {
    try {
      body();
    } catch (const Metal4KernelRuntimeError& error) {
      return error;
    }
    ADD_FAILURE() << "no Metal4KernelRuntimeError";
    return Metal4KernelRuntimeError::compilerCreationFailed();
  }

  TestSupport::TemporaryDirectory resources{"lumora-kernels"};
  std::optional<std::string> previousResources;
  std::shared_ptr<mtl::Device> device;
};

TEST(KernelLibraryResources, GroupsExpandInPlaceAndNamesLoadOnce) {
  auto primitives = *Metal4KernelLibrary::group("LumoraPrimitives");
  ASSERT_EQ(primitives.size(), 24u);
  EXPECT_EQ(primitives.back(), "LumoraTextSuffix");
  auto text = Metal4KernelLibrary::orderedResources({"LumoraPrimitives", "LumoraTextBF16", "LumoraTextEagerAttention", "LumoraTextSuffix"});
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(std::vector<std::string>(text.begin(), text.begin() + 24), primitives);
  EXPECT_EQ(text[24], "LumoraTextBF16");
  EXPECT_EQ(text[25], "LumoraTextEagerAttention");
  EXPECT_EQ(Metal4KernelLibrary::orderedResources({"LumoraPrimitives", "LumoraTextSuffix"}).size(), 24u);
  EXPECT_EQ(Metal4KernelLibrary::orderedResources({"A", "B", "A"}), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Metal4KernelLibrary::orderedResources({"LumoraFluxVAEConvolution"}),
            (std::vector<std::string>{"LumoraFluxVAEConvolution", "LumoraFluxVAEGroupNormAttention",
                                      "LumoraFluxVAEConvolutionPatch"}));
  EXPECT_FALSE(Metal4KernelLibrary::group("LumoraTextBF16").has_value());
}

TEST(KernelLibraryResources, ArchiveLocationIsGatedByTheEnvironment) {
  std::filesystem::path wanted = "/tmp/x/pipelines.archive";
  struct Case {
    std::map<std::string, std::string> environment;
    bool kept;
  };
  std::vector<Case> cases = {
      {{}, true},
      {{{"METAL_LOAD_INTERPOSER", "1"}}, false},
      {{{"METAL_LOAD_INTERPOSER", "true"}}, true},
      {{{"MTL_DEBUG_LAYER", "1"}}, false},
      {{{"MTL_DEBUG_LAYER", "0"}}, true},
      {{{"MTL_DEBUG_LAYER", "YES"}}, true},
      {{{"DYLD_INSERT_LIBRARIES", "/x/libGPUToolsCapture.dylib"}}, false},
      {{{"DYLD_INSERT_LIBRARIES", "/x/libgputoolscapture.dylib"}}, true},
  };
  for (const auto& c : cases) {
    auto resolved = Metal4KernelLibrary::resolvedPipelineArchiveURL(wanted, c.environment);
    EXPECT_EQ(resolved.has_value(), c.kept);
  }
  EXPECT_FALSE(Metal4KernelLibrary::resolvedPipelineArchiveURL(std::nullopt, {}).has_value());
}

TEST_F(KernelLibraryTest, MakeReadsEachFileOnceAndNamesTheRequest) {
  auto library = Metal4KernelLibrary::make(device, {"LumoraPrimitives", "LumoraTextSuffix"});
  EXPECT_EQ(library->name(), "LumoraPrimitives+LumoraTextSuffix");
  EXPECT_EQ(library->library()->functionNames().size(), 24u);
  // A file read twice would define its kernel twice and fail to build.
  auto twice = Metal4KernelLibrary::make(device, {"LumoraTextBF16", "LumoraTextBF16"});
  EXPECT_EQ(twice->name(), "LumoraTextBF16+LumoraTextBF16");
  EXPECT_EQ(sortedFunctions(*twice), std::vector<std::string>{"k_lumoratextbf16"});

  auto empty = Metal4KernelLibrary::make(device, {});
  EXPECT_EQ(empty->name(), "");
  EXPECT_TRUE(empty->library()->functionNames().empty());
}

TEST_F(KernelLibraryTest, GroupExpansionAppliesToMakeNotToSingleResources) {
  EXPECT_EQ(Metal4KernelLibrary::fromResource(device, "LumoraFluxVAEConvolution")->library()->functionNames().size(), 1u);
  EXPECT_EQ(Metal4KernelLibrary::make(device, {"LumoraFluxVAEConvolution"})->library()->functionNames().size(), 3u);
  auto primitives = Metal4KernelLibrary::fromResource(device, "LumoraPrimitives");
  std::string joined;
  auto names = *Metal4KernelLibrary::group("LumoraPrimitives");
  for (const auto& name : names) joined += (joined.empty() ? "" : "+") + name;
  EXPECT_EQ(primitives->name(), joined);
}

TEST_F(KernelLibraryTest, SourceProblemsNameTheResource) {
  auto missing = errorOf([&] { Metal4KernelLibrary::make(device, {"LumoraTextBF16", "LumoraTextBF16Attention"}); });
  EXPECT_EQ(missing, Metal4KernelRuntimeError::missingBundledSource("LumoraTextBF16Attention"));
  EXPECT_STREQ(missing.what(), "Metal source resource LumoraTextBF16Attention.cl is missing from the LumoraMetal bundle.");

  writeKernel("Latin1", "// caf\xE9\n");
  auto unreadable = errorOf([&] { Metal4KernelLibrary::fromResource(device, "Latin1"); });
  EXPECT_EQ(unreadable.kind(), Kind::sourceUnreadable);
  EXPECT_EQ(std::string(unreadable.what()),
            "Unable to read Metal source at " + (kernels() / "Latin1.cl").string() + ": the file is not valid UTF-8");

  writeKernel("Broken", "__kernel void broken() { nope(); }\n");
  auto broken = errorOf([&] { Metal4KernelLibrary::fromResource(device, "Broken"); });
  EXPECT_EQ(broken.kind(), Kind::libraryCompilationFailed);
  EXPECT_EQ(std::string(broken.what()).rfind("Metal 4 library compilation failed: CL_BUILD_PROGRAM_FAILURE", 0), 0u)
      << broken.what();

  std::filesystem::remove_all(kernels());
  auto noFolder = errorOf([] { Metal4KernelLibrary::kernelsDirectoryURL(); });
  EXPECT_STREQ(noFolder.what(), "Metal source resource Kernels.cl is missing from the LumoraMetal bundle.");
}

TEST_F(KernelLibraryTest, PipelinesAreCachedByFunctionAndShape) {
  auto library = Metal4KernelLibrary::fromResource(device, "Pair");
  EXPECT_FALSE(library->hasCachedPipelines());
  auto first = library->pipeline("alpha", 32, 1, 1);
  EXPECT_EQ(library->pipeline("alpha", 32, 1, 1), first);
  auto other = library->pipeline("alpha", 64, 1, 1);
  EXPECT_NE(other, first);
  EXPECT_EQ(first->label(), "Lumora.alpha");
  EXPECT_EQ(first->requiredThreadsPerThreadgroup(), (mtl::Size{32, 1, 1}));
  EXPECT_EQ(first->maxTotalThreadsPerThreadgroup(), 32);
  EXPECT_EQ(library->cachedPipelineCount(), 2);
  EXPECT_EQ(library->functionName(first.get()), "alpha");

  // No fixed shape, and a shape without a width, leave the limit to the kernel.
  auto free = library->pipeline("beta", 0, 0, 0);
  EXPECT_FALSE(free->enforcesThreadsPerThreadgroup());
  EXPECT_EQ(library->pipeline("beta", 0, 4, 1)->maxTotalThreadsPerThreadgroup(), free->maxTotalThreadsPerThreadgroup());

  library->removeCachedPipelines();
  EXPECT_EQ(library->cachedPipelineCount(), 0);
  EXPECT_EQ(library->functionName(first.get()), "alpha");
  EXPECT_NE(library->pipeline("alpha", 32, 1, 1), first);
}

TEST_F(KernelLibraryTest, ConcurrentRequestsCompileOnePipeline) {
  auto library = Metal4KernelLibrary::fromResource(device, "Pair");
  std::vector<std::shared_ptr<mtl::ComputePipelineState>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = library->pipeline("beta", 16, 1, 1); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(library->cachedPipelineCount(), 1);
}

TEST_F(KernelLibraryTest, UnknownFunctionsListWhatTheLibraryHas) {
  auto library = Metal4KernelLibrary::fromResource(device, "Pair");
  auto error = errorOf([&] { library->pipeline("gamma", 32, 1, 1); });
  EXPECT_STREQ(error.what(),
               "Metal 4 pipeline compilation failed for gamma: function is absent from compiled Metal library "
               "(available: alpha, beta, native_text_modulate_rms_bf16)");
  EXPECT_FALSE(library->hasCachedPipelines());
  // The text kernels are built in order; the first missing one stops the warm-up.
  auto warm = errorOf([&] { library->prewarmTextKernels(); });
  EXPECT_EQ(warm.name(), "native_text_euler_step_bf16");
  EXPECT_EQ(library->cachedPipelineCount(), 1);
}

TEST_F(KernelLibraryTest, CompileOptionsKeepTheCallersMathMode) {
  mtl::CompileOptions safe;
  safe.languageVersion = 0x30002;
  safe.mathMode = mtl::MathMode::safe;
  auto library = Metal4KernelLibrary::fromResource(device, "Pair", safe);
  EXPECT_EQ(library->compileOptions().languageVersion, mtl::kLanguageVersion4_1);
  EXPECT_EQ(library->compileOptions().mathMode, mtl::MathMode::safe);
  EXPECT_EQ(Metal4KernelLibrary::fromResource(device, "Pair")->compileOptions().mathMode, mtl::MathMode::fast);
}

TEST_F(KernelLibraryTest, PipelineArchiveIsSavedAndReusedUnlessGated) {
  auto archive = resources / "cache" / "nested" / "pipelines.archive";
  ::setenv("MTL_DEBUG_LAYER", "1", 1);
  auto gated = Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive);
  ::unsetenv("MTL_DEBUG_LAYER");
  EXPECT_FALSE(gated->pipelineArchiveURL().has_value());
  EXPECT_FALSE(gated->savePipelineArchive());
  EXPECT_FALSE(std::filesystem::exists(archive));

  auto first = Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive);
  EXPECT_FALSE(first->hasLookupArchive());
  EXPECT_TRUE(first->savePipelineArchive());
  EXPECT_TRUE(std::filesystem::exists(archive));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive.parent_path()), {}), 1);

  auto second = Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive);
  EXPECT_TRUE(second->hasLookupArchive());
  EXPECT_TRUE(second->library()->wasLoadedFromArchive());
  EXPECT_NE(second->pipeline("alpha", 32, 1, 1), nullptr);

  // A damaged archive is simply not used.
  TestSupport::writeFile(archive, "garbage");
  auto third = Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive);
  EXPECT_FALSE(third->hasLookupArchive());
  EXPECT_FALSE(third->library()->wasLoadedFromArchive());
}

TEST_F(KernelLibraryTest, ConcurrentSavesNeverTearTheArchive) {
  auto archive = resources / "cache" / "pipelines.archive";
  // One library saved from several threads, and separate libraries saving the same archive as
  // separate processes would (each with its own lock): every save publishes a whole file.
  auto shared = Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive);
  std::vector<std::shared_ptr<Metal4KernelLibrary>> libraries{shared, shared, shared};
  for (int i = 0; i < 3; ++i) libraries.push_back(Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive));
  std::vector<std::thread> threads;
  std::vector<int> saved(libraries.size(), 0);
  for (size_t i = 0; i < libraries.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) saved[i] += libraries[i]->savePipelineArchive() ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(saved, std::vector<int>(libraries.size(), 5));
  // No temporary is left behind, and the archive reads back whole.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive.parent_path()), {}), 1);
  EXPECT_NO_THROW(mtl::Archive::read(archive));
  EXPECT_TRUE(Metal4KernelLibrary::fromResource(device, "Pair", std::nullopt, archive)->hasLookupArchive());
}

}  // namespace
