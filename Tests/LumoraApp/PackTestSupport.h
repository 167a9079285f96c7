#pragma once
// Shared fixtures of the model pack tests: small native packs written to disk (large sizes as
// sparse files), manifests, and a file service that fails chosen removals on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/NativeModelPackManifest.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UserDirectories.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace PackTest {

namespace fs = std::filesystem;

inline Lumora::NativeModelPackManifest manifest(std::vector<Lumora::NativeModelPackManifest::FileEntry> files,
                                                std::string version = "2026-09-14-varerara-merge") {
  Lumora::NativeModelPackManifest m;
  m.schema = "lumora.native-model-pack.v1";
  m.version = std::move(version);
  m.files = std::move(files);
  m.production = {"int8-pc-w8a8", "int8-g32", "bf16", "4.1"};
  m.redistributionGate = "internal-only";
  for (const auto& file : m.files) m.totalBytes += file.bytes;
  return m;
}

// A small pack: a runtime file, a nested weight file and a tokenizer.
inline Lumora::NativeModelPackManifest smallManifest(std::string version = "2026-09-14-varerara-merge") {
  return manifest({{"runtime/lumora-worker", 5, "helper"},
                   {"weights/dit/layer-00.bin", 12, "dit"},
                   {"runtime/tokenizer.json", 3, "tokenizer"}},
                  std::move(version));
}

inline std::string json(const Lumora::NativeModelPackManifest& m) { return Platform::Json::dump(m.toJson()); }

// A file of `bytes` bytes: written out when small, sparse (no blocks) when large.
inline void writeSized(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (bytes <= 4096) {
    std::string data(static_cast<std::size_t>(bytes), 'x');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  } else {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  }
  ::close(fd);
}

// Writes every listed file and, unless `withManifest` is false, the manifest file.
inline void writePack(const fs::path& folder, const Lumora::NativeModelPackManifest& m, bool withManifest = true) {
  fs::create_directories(folder);
  for (const auto& file : m.files) writeSized(folder / file.path, file.bytes);
  if (withManifest) TestSupport::writeFile(folder / "native-model-pack.json", json(m));
}

inline fs::path home() { return Platform::UserDirectories::home(); }

// Every regular file and folder below `root`, relative, for "nothing else was touched" checks.
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return out;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    out.insert(it->path().lexically_relative(root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  return out;
}

inline mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// The file service with removals that fail for chosen paths (EBUSY), the rest real.
class FailingRemovals : public Platform::FileManager {
 public:
  std::set<fs::path> failing;
  void removeItem(const fs::path& path) override {
    if (failing.contains(path)) throw Platform::FileSystemError("remove", path.string(), EBUSY);
    Platform::FileManager::removeItem(path);
  }
};

// Calls `body` and returns the exception it throws as a pointer (a test failure when none).
template <class Body>
std::exception_ptr thrownBy(Body&& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "expected an exception";
  return nullptr;
}

// The thrown exception as `E`, or a test failure.
template <class E, class Body>
E expectThrows(Body&& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "threw another error: " << other.what();
    throw;
  }
  ADD_FAILURE() << "expected an exception";
  throw std::logic_error("no exception");
}

// Removes the model library and the application's data folder of the temporary home, so every
// test starts from an empty home.
class CleanHome : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    fs::remove_all(home() / "Models");
    if (const char* data = std::getenv("XDG_DATA_HOME")) fs::remove_all(fs::path(data) / "Lumora");
  }
};

}  // namespace PackTest
