// Every test program runs with a temporary HOME and temporary XDG folders, so no test can
// read or change the real user's files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "Support/TemporaryDirectory.h"

// Leak reports from system libraries that keep process-lifetime state (the OpenCL runtime,
// the LLVM it compiles kernels with, oneDNN and its OpenMP pool) are not ours to fix. Nor is the
// C library's per-thread bookkeeping (thread-exit destructors, dlerror state), which lives in
// thread-local storage: a program that leaves that storage unscanned sees it as leaked. The same
// holds for the attention primitive's per-thread scratch on the layer's primitive thread.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\nleak:libOpenCL.so\nleak:libdnnl.so\nleak:libgomp.so\n"
         "leak:__cxa_thread_atexit_impl\nleak:_dlerror_run\nleak:_dl_exception_create\n"
         "leak:mtl::Attention::Plan::runNative\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto home = std::make_unique<TestSupport::TemporaryDirectory>("lumora-home");
  const auto& root = home->path();
  for (const char* sub : {".config", ".local/share", ".cache", ".local/state", "Pictures"}) {
    std::filesystem::create_directories(root / sub);
  }
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / ".local/state").c_str(), 1);
  ::setenv("XDG_PICTURES_DIR", (root / "Pictures").c_str(), 1);
  int result = RUN_ALL_TESTS();
  home.reset();
  return result;
}
