// Pipeline archives: program binaries captured by a serializer, written to disk, and used in
// place of compilation by a later compiler (as in a later run of the program).
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "Platform/Metal/Error.h"
#include "Platform/Metal/PipelineArchive.h"
#include "Support/GpuTesting.h"
#include "Support/TemporaryDirectory.h"

namespace {

using TestSupport::gpuDevice;

const char* kSource = R"CL(
__kernel void archived_square(LUMORA_BUFFER(float, data)) {
  LUMORA_BIND(float, data);
  data[get_global_id(0)] *= data[get_global_id(0)];
}
)CL";

// Compiles `source` as one "run" would: a fresh compiler, reading the archive when it exists,
// capturing into a serializer and saving the archive afterwards.
std::shared_ptr<mtl::Library> compileRun(const std::filesystem::path& archivePath, const std::string& source) {
  auto device = gpuDevice();
  auto serializer = device->makePipelineDataSetSerializer({});
  std::vector<std::shared_ptr<mtl::Archive>> archives;
  if (std::filesystem::exists(archivePath)) archives.push_back(device->makeArchive(archivePath));
  auto compiler = device->makeCompiler({"archive-test", serializer});
  auto library = compiler->makeLibrary({"archive-test", source, std::nullopt}, archives);
  EXPECT_EQ(serializer->entryCount(), 1u);
  serializer->serializeAsArchiveAndFlush(archivePath);
  return library;
}

TEST(MetalArchive, ArchiveIsReusedByALaterRun) {
  TestSupport::TemporaryDirectory folder;
  auto path = folder / "pipelines.archive";
  auto first = compileRun(path, kSource);
  EXPECT_FALSE(first->wasLoadedFromArchive());
  auto second = compileRun(path, kSource);
  EXPECT_TRUE(second->wasLoadedFromArchive());
  EXPECT_EQ(second->functionNames(), std::vector<std::string>{"archived_square"});

  // The archived program runs like a compiled one.
  auto device = gpuDevice();
  auto queue = device->makeCommandQueue();
  float values[4] = {1, 2, 3, 4};
  auto data = device->makeBuffer(values, sizeof values);
  auto pipeline = TestSupport::makePipeline(second, "archived_square", {4, 1, 1});
  auto feedback = TestSupport::runCommands(*queue, [&](mtl::ComputeCommandEncoder& encoder) {
    encoder.setComputePipelineState(pipeline);
    encoder.setArgumentTable(TestSupport::tableOf(device, {{data, 0}}));
    encoder.dispatchThreadgroups({1, 1, 1}, {4, 1, 1});
  });
  ASSERT_FALSE(feedback.error.has_value());
  EXPECT_EQ(std::memcmp(data->contents(), std::vector<float>{1, 4, 9, 16}.data(), sizeof values), 0);

  // Another source, or other options, never meet the archived binary.
  auto changed = compileRun(path, std::string(kSource) + "\n// changed\n");
  EXPECT_FALSE(changed->wasLoadedFromArchive());
  mtl::CompileOptions safe;
  safe.mathMode = mtl::MathMode::safe;
  auto compiler = device->makeCompiler({"archive-test", nullptr});
  std::vector<std::shared_ptr<mtl::Archive>> archives{device->makeArchive(path)};
  EXPECT_FALSE(compiler->makeLibrary({"archive-test", kSource, safe}, archives)->wasLoadedFromArchive());
  EXPECT_NE(compiler->programKey({"a", kSource, safe}), compiler->programKey({"a", kSource, std::nullopt}));
}

// The first run, in a process of its own: started by the test below (never on its own).
TEST(MetalArchive, DISABLED_FirstRunWritesTheArchive) {
  const char* path = std::getenv("LUMORA_TEST_ARCHIVE_PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_FALSE(compileRun(path, kSource)->wasLoadedFromArchive());
}

TEST(MetalArchive, ArchiveWrittenByAnotherProcessIsReused) {
  TestSupport::TemporaryDirectory folder;
  auto path = folder / "pipelines.archive";
  // posix_spawn, not fork: this process has already started OpenCL.
  std::string variable = "LUMORA_TEST_ARCHIVE_PATH=" + path.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=MetalArchive.DISABLED_FirstRunWritesTheArchive";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* arguments[] = {program.data(), filter.data(), alsoDisabled.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run failed";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(compileRun(path, kSource)->wasLoadedFromArchive());
}

TEST(MetalArchive, BinaryTheDeviceRefusesFallsBackToTheSource) {
  TestSupport::TemporaryDirectory folder;
  auto device = gpuDevice();
  auto compiler = device->makeCompiler({"archive-test", nullptr});
  auto serializer = device->makePipelineDataSetSerializer({});
  serializer->capture(compiler->programKey({"x", kSource, std::nullopt}), std::vector<uint8_t>(64, 0xEE));
  serializer->serializeAsArchiveAndFlush(folder / "bad.archive");
  std::vector<std::shared_ptr<mtl::Archive>> archives{device->makeArchive(folder / "bad.archive")};
  auto library = compiler->makeLibrary({"x", kSource, std::nullopt}, archives);
  EXPECT_FALSE(library->wasLoadedFromArchive());
  EXPECT_TRUE(library->hasFunction("archived_square"));
}

TEST(MetalArchive, MalformedArchivesAreRefusedWithTheFaultyField) {
  TestSupport::TemporaryDirectory folder;
  auto device = gpuDevice();
  auto serializer = device->makePipelineDataSetSerializer({});
  mtl::ProgramKey key{};
  key[0] = 1;
  serializer->capture(key, {1, 2, 3, 4, 5});
  serializer->serializeAsArchiveAndFlush(folder / "good.archive");
  const std::string good = TestSupport::readFile(folder / "good.archive");
  ASSERT_EQ(good.size(), 12u + 40u + 5u);
  EXPECT_EQ(device->makeArchive(folder / "good.archive")->entryCount(), 1u);
  ASSERT_NE(device->makeArchive(folder / "good.archive")->binary(key), nullptr);

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string longLength = good;
  longLength[12 + 32] = 6;  // length 6, 5 bytes remain
  std::string extraEntry = good;
  extraEntry[8] = 2;
  std::vector<Case> cases = {
      {"empty", "", "header needs 12 bytes, the file has 0"},
      {"magic", badMagic, "magic is not LUMCLAR1"},
      {"cut in an entry header", good.substr(0, 30), "entry 0 header needs 40 bytes, 18 remain"},
      {"length past the end", longLength, "entry 0 length 6 exceeds the 5 bytes remaining"},
      {"count too high", extraEntry, "entry 1 header needs 40 bytes, 0 remain"},
      {"trailing bytes", good + "zz", "2 bytes follow the last of 1 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::writeFile(folder / "bad.archive", c.bytes);
    try {
      device->makeArchive(folder / "bad.archive");
      ADD_FAILURE() << "accepted";
    } catch (const mtl::Error& error) {
      EXPECT_EQ(error.code(), static_cast<int64_t>(mtl::ErrorCode::archiveCorrupt));
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(device->makeArchive(folder / "missing.archive"), mtl::Error);
}

}  // namespace
